// SPDX-License-Identifier: MIT
// The instances started for photos of one folder meet by a named mutex and a
// message-only window, both named after the user and the folder. The one
// that takes the mutex is the first: it makes the window and takes the
// others' photos by WM_COPYDATA until none has come for a while, then
// closes the window before it lets the mutex go, so that a photo sent once
// the window is gone fails to arrive and its sender becomes a first itself.
// The others find the window and send it their photo; one whose message was
// not taken tries again, and takes the mutex where the first has let it go.
#include "platform/gathered_arguments.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/folder_listing.h"
#include "platform/windows/win32.h"

namespace orvandi::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kWindowClass[] = L"Orvandi.Gather";
// WM_COPYDATA's dwData for a photo's path (UTF-8), "OrvP".
constexpr ULONG_PTR kPhotoMessage = 0x4F727650;
// How long a sender waits for the first to take its photo, each time.
constexpr UINT kSendTimeoutMs = 2000;

struct Handle {
  HANDLE handle = nullptr;
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() {
    if (handle) ::CloseHandle(handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The mutex owned by this thread until it ends.
struct Owned {
  HANDLE mutex;
  ~Owned() { ::ReleaseMutex(mutex); }
};

struct WindowClass {
  HINSTANCE instance;
  bool registered = false;
  ~WindowClass() {
    if (registered) ::UnregisterClassW(kWindowClass, instance);
  }
};

struct Window {
  HWND hwnd = nullptr;
  ~Window() {
    if (hwnd) ::DestroyWindow(hwnd);
  }
};

// What the first's window takes.
struct Received {
  std::vector<std::string> photos;
  bool arrived = false;  // since it was last looked at
};

LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == WM_COPYDATA) {
    auto* received = reinterpret_cast<Received*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (!received || !data || data->dwData != kPhotoMessage || !data->lpData || data->cbData == 0 ||
        data->cbData > 64 * 1024) {
      return FALSE;
    }
    try {
      received->photos.emplace_back(static_cast<const char*>(data->lpData), data->cbData);
    } catch (...) {
      return FALSE;  // not taken: its sender goes on alone
    }
    received->arrived = true;
    return TRUE;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// The path in full, with the file system's own long names and separators,
// and its folder.
std::pair<std::wstring, std::wstring> fullPath(const std::wstring& given) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  std::wstring folder = full.substr(0, full.find_last_of(L'\\') == std::wstring::npos ? 0 : full.find_last_of(L'\\'));
  std::wstring longer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetLongPathNameW(folder.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
    if (n == 0) break;  // the folder as given
    if (n < longer.size()) {
      longer.resize(n);
      folder = std::move(longer);
      break;
    }
    longer.resize(n);
  }
  return {std::move(full), std::move(folder)};
}

std::string userName() {
  wchar_t name[256 + 1];
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetUserNameW(name, &size) || size == 0) return {};
  return win32::narrow(std::wstring_view(name, size - 1));
}

// As the first: the others' photos until none has come for `quiet`, with
// this one's, in order; empty where no window could be made.
std::vector<std::string> collect(const std::string& photo, const std::wstring& name, GatherTimes times) {
  WindowClass windowClass{::GetModuleHandleW(nullptr)};
  WNDCLASSEXW description{};
  description.cbSize = sizeof description;
  description.lpfnWndProc = windowProcedure;
  description.hInstance = windowClass.instance;
  description.lpszClassName = kWindowClass;
  windowClass.registered = ::RegisterClassExW(&description) != 0;
  if (!windowClass.registered && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return {};

  Received received;
  received.photos.push_back(photo);
  Window window{::CreateWindowExW(0, kWindowClass, name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.instance, &received)};
  if (!window.hwnd) return {};

  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = std::min(last + times.quiet, start + times.limit);
    if (now >= until) break;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {  // messages sent from elsewhere are taken here
      if (message.message == WM_QUIT) break;
      ::DispatchMessageW(&message);
    }
    if (received.arrived) {
      received.arrived = false;
      last = Clock::now();
    }
  }
  ::DestroyWindow(std::exchange(window.hwnd, nullptr));  // no photo is taken after this
  return gatheredInOrder(received.photos);
}

Gathered gather(const std::string& photo, GatherTimes times) {
  const std::string_view given = photo;
  const std::size_t cut = given.find_last_of("/\\");
  if (!isJpegName(cut == std::string_view::npos ? given : given.substr(cut + 1))) return {};
  const auto [full, folder] = fullPath(win32::widen(photo));
  if (full.empty() || folder.empty()) return {};
  const DWORD attributes = ::GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};

  const std::wstring name = win32::widen(gatherName(userName(), win32::narrow(folder)));
  const Handle mutex(::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str()));
  if (!mutex.handle) return {};
  const std::string path = win32::narrow(full);

  const auto asFirst = [&]() -> Gathered {
    const Owned owned{mutex.handle};
    std::vector<std::string> photos = collect(path, name, times);
    if (photos.size() < 2) return {};
    return {false, std::move(photos)};
  };
  const auto owns = [](DWORD waited) { return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED; };
  const Clock::time_point start = Clock::now();
  do {
    const DWORD taken = ::WaitForSingleObject(mutex.handle, 0);
    if (owns(taken)) return asFirst();
    if (taken == WAIT_FAILED) return {};
    if (const HWND first = ::FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, name.c_str())) {
      DWORD process = 0;
      if (::GetWindowThreadProcessId(first, &process) && process) ::AllowSetForegroundWindow(process);
      COPYDATASTRUCT data{kPhotoMessage, static_cast<DWORD>(path.size()), const_cast<char*>(path.data())};
      DWORD_PTR answer = FALSE;
      if (::SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                kSendTimeoutMs, &answer) &&
          answer == TRUE) {
        return {true, {}};
      }
    }
    // The first has yet to make its window, or has closed it: once more,
    // after waiting a little for the mutex to come free.
    if (owns(::WaitForSingleObject(mutex.handle, 20))) return asFirst();
  } while (Clock::now() - start < times.limit);
  return {};
}

}  // namespace

Gathered gatherPhotos(const std::string& photo, GatherTimes times) noexcept {
  try {
    return gather(photo, times);
  } catch (...) {
    return {};  // the photo alone
  }
}

}  // namespace orvandi::platform
