# SPDX-License-Identifier: MIT
# Windows programs' resources: the icon at every drawn size (one .ico made
# from src/window/resources/icons/ by scripts/windows/make-ico.py), the
# manifest (packaging/windows/orvandi.manifest: long paths) and a
# version-information block, for Explorer and the installer's list.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORVANDI_ICO "${PROJECT_BINARY_DIR}/orvandi.ico")
file(GLOB _orvandi_icon_pngs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/window/resources/icons/orvandi-*.png")
add_custom_command(
  OUTPUT "${ORVANDI_ICO}"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/scripts/windows/make-ico.py" "${ORVANDI_ICO}"
          ${_orvandi_icon_pngs} --sizes 16,20,24,32,40,48,64,256
  DEPENDS ${_orvandi_icon_pngs} "${PROJECT_SOURCE_DIR}/scripts/windows/make-ico.py"
  COMMENT "Making orvandi.ico"
  VERBATIM)
add_custom_target(orvandi_ico DEPENDS "${ORVANDI_ICO}")

# orvandi_windows_resources(TARGET DESCRIPTION): TARGET's .exe gets the icon
# and version information describing it as DESCRIPTION.
function(orvandi_windows_resources target description)
  set(ORVANDI_RC_NAME "${target}")
  set(ORVANDI_RC_FILE "${target}.exe")
  set(ORVANDI_RC_DESCRIPTION "${description}")
  set(ORVANDI_RC_ICON "${ORVANDI_ICO}")
  set(ORVANDI_RC_MANIFEST "${PROJECT_SOURCE_DIR}/packaging/windows/orvandi.manifest")
  set(rc "${PROJECT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/orvandi.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${ORVANDI_ICO};${ORVANDI_RC_MANIFEST}")
  add_dependencies(${target} orvandi_ico)
endfunction()
