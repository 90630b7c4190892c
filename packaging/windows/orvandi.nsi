; SPDX-License-Identifier: MIT
; Orvandi's installer for 64-bit Windows (makensis; made by scripts/package-windows.sh).
;   makensis -DVERSION=1.0.0 -DSTAGE=<staged program folder> -DFILES=<file list .nsh>
;            -DSIZE_KB=<installed size> -DOUTFILE=<setup.exe> [-DICON=<orvandi.ico>] orvandi.nsi
; FILES holds two macros written from the staged folder, OrvandiInstallFiles and
; OrvandiRemoveFiles, so that the uninstaller removes exactly the files and
; folders the installer put there (anything the user added stays).
; Installs for the current user by default, into %LOCALAPPDATA%\Programs\Orvandi;
; /S installs or uninstalls silently, /D=FOLDER (last) chooses the folder.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!macro OrvandiRequire NAME
  !ifndef ${NAME}
    !error "${NAME} must be defined (see the top of this file)"
  !endif
!macroend
!insertmacro OrvandiRequire VERSION
!insertmacro OrvandiRequire STAGE
!insertmacro OrvandiRequire FILES
!insertmacro OrvandiRequire SIZE_KB
!insertmacro OrvandiRequire OUTFILE

!define APP "Orvandi"
!define PUBLISHER "The Orvandi developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvandi"

Name "${APP}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
; Run from the finish page in the user's Pictures folder, as the shortcut
; does: Orvandi starts in its working folder.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunOrvandi
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The window is in Simplified Chinese; English where the system asks for it.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

!include "${FILES}"

; The folder Orvandi starts in: the user's Pictures folder, else the profile.
!macro OrvandiStartFolder
  IfFileExists "$PICTURES\*.*" 0 +3
    SetOutPath "$PICTURES"
    Goto +2
    SetOutPath "$PROFILE"
!macroend

Function RunOrvandi
  !insertmacro OrvandiStartFolder
  Exec '"$INSTDIR\orvandi.exe"'
  SetOutPath "$INSTDIR"
FunctionEnd

Function .onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

Section "Orvandi" SecMain
  SectionIn RO
  !insertmacro OrvandiInstallFiles
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; A shortcut's working folder is the output folder at its creation.
  !insertmacro OrvandiStartFolder
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\orvandi.exe" "" "$INSTDIR\orvandi.exe" 0
  SetOutPath "$INSTDIR"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvandi.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${APP}.lnk"
  !insertmacro OrvandiRemoveFiles
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
