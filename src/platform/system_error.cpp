// SPDX-License-Identifier: MIT
#include "platform/system_error.h"

#include <cerrno>

namespace orvandi::platform {

// Sorts errno values into the causes shared by every system, and builds from one an Error with its
// text, cause and number.
Cause causeOfErrno(int err) {
  switch (err) {
    case ENOENT: return Cause::NotFound;
    case EACCES:
    case EPERM: return Cause::NoPermission;
    case EISDIR: return Cause::IsFolder;
    case ENOTDIR: return Cause::NotAFolder;
    case EBUSY:
    case ETXTBSY: return Cause::InUse;
    case ENOSPC: return Cause::DiskFull;
#ifdef EDQUOT  // not every C library has a number for quotas
    case EDQUOT: return Cause::OverQuota;
#endif
    case EROFS: return Cause::ReadOnly;
    case ENAMETOOLONG: return Cause::NameTooLong;
    case EIO: return Cause::DiskError;
    case ENOMEM: return Cause::OutOfMemory;
    case ECANCELED: return Cause::Stopped;
    default: return Cause::Other;
  }
}

Error systemError(const std::string& file, const char* step, int err) {
  // The values follow the order of Error's fields. Those left out keep their defaults, so `jpeg`
  // stays None and both byte counts stay -1, not known.
  Error error{file, step, systemErrorText(err), causeOfErrno(err)};
  error.code = err;
  return error;
}

}  // namespace orvandi::platform
