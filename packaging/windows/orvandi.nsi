; SPDX-License-Identifier: MIT
; Orvandi's installer for 64-bit Windows (makensis; made by scripts/package-windows.sh).
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DSTAGE=<staged program folder>
;            -DFILES=<file list .nsh> -DSIZE_KB=<installed size> -DOUTFILE=<setup.exe>
;            [-DICON=<orvandi.ico>] [-DSIGN=<command signing the file it is given>] orvandi.nsi
; FILES holds two macros written from the staged folder, OrvandiInstallFiles and
; OrvandiRemoveFiles (one OrvandiRemoveFile per file), so that the uninstaller
; removes exactly the files and folders the installer put there (anything the
; user added stays).
; Installs for the current user by default, into %LOCALAPPDATA%\Programs\Orvandi.
; Switches (the components page's choices, for silent installs too):
;   /S            installs or uninstalls silently
;   /PATH=0|1     the install folder on the user's PATH (default 1)
;   /DESKTOP=0|1  a shortcut on the desktop (default 1)
;   /D=FOLDER     (last) the folder
; Explorer's menus, for the current user (HKCU\Software\Classes): on a folder,
; inside one and on a drive "用 Orvandi 合并图片" opens the window there; on a
; selection of JPEG photos "合并所选照片" starts the window once with all of
; them (orvandi.exe PHOTO...), to merge just those.
; Exit status 0 when done; 2 when the installer or the uninstaller stopped
; (Orvandi runs from the folder, a file could not be removed, a bad switch).

Target amd64-unicode
; Signed (SIGN: scripts/windows/sign.sh): the uninstaller before it is packed
; into the installer, then the installer itself; a failure stops the build.
!ifdef SIGN
  !uninstfinalize `${SIGN} "%1"` = 0
  !finalize `${SIGN} "%1"` = 0
!endif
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
; How the Start menu, the desktop and the list of installed programs name it:
; searching for either name, 图片 or 合并 finds it.
!define TITLE "Orvandi 图片合并"
!define DESCRIPTION "把文件夹中的 JPEG 照片两两合并成 BMP、JPEG 或 PNG 图片。"
!define PUBLISHER "The Orvandi developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvandi"
!define SHORTCUT "${TITLE}.lnk"
; Explorer's menu entries (see the top of this file): a verb of the folder
; classes and one of the photos' types, whatever program opens them.
!define CLASSES "Software\Classes"
!define FOLDER_VERB "Orvandi"
!define FOLDER_ENTRY "用 Orvandi 合并图片"
!define PHOTOS_VERB "Orvandi.MergeSelected"
!define PHOTOS_ENTRY "合并所选照片"

Name "${TITLE}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
; A file that cannot be written stops the install (Retry or Cancel; no Ignore
; that would leave a broken program reported as installed).
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
; Run from the finish page in the user's Pictures folder, as the shortcut
; does: Orvandi starts in its working folder.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunOrvandi
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.ConfirmLeave
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The window is in Simplified Chinese; English where the system asks for it.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

!define ZH ${LANG_SIMPCHINESE}
!define EN ${LANG_ENGLISH}
LangString SecMainText ${ZH} "${TITLE}"
LangString SecMainText ${EN} "${TITLE}"
LangString SecMainHelp ${ZH} "窗口程序 orvandi.exe、命令行程序 orvandi-merge.exe 和它们所需的文件。"
LangString SecMainHelp ${EN} "The window (orvandi.exe), the command line (orvandi-merge.exe) and the files they need."
LangString SecPathText ${ZH} "添加到 PATH（命令行）"
LangString SecPathText ${EN} "Add to PATH (command line)"
LangString SecPathHelp ${ZH} "把安装文件夹加入当前用户的 PATH：在新打开的命令提示符或 PowerShell 中直接输入 orvandi-merge 即可运行。"
LangString SecPathHelp ${EN} "Puts the install folder on the current user's PATH: orvandi-merge then runs by its name in a new command prompt or PowerShell."
LangString SecDesktopText ${ZH} "桌面快捷方式"
LangString SecDesktopText ${EN} "Desktop shortcut"
LangString SecDesktopHelp ${ZH} "在桌面上放一个“${TITLE}”的快捷方式。"
LangString SecDesktopHelp ${EN} "A shortcut to ${TITLE} on the desktop."
LangString Running ${ZH} "${TITLE}正在运行（$R0）。$\r$\n$\r$\n请先关闭它，然后点“重试”。$\r$\n（命令提示符中的 orvandi-merge 也请先结束。）"
LangString Running ${EN} "${TITLE} is running ($R0).$\r$\n$\r$\nPlease close it, then click Retry.$\r$\n(orvandi-merge in a command prompt too.)"
LangString RunningStopped ${ZH} "${TITLE}正在运行（$R0），未做任何更改。"
LangString RunningStopped ${EN} "${TITLE} is running ($R0); nothing was changed."
LangString FilesLeft ${ZH} "有 $R1 个文件无法删除，例如：$\r$\n$R0$\r$\n$\r$\n它们可能正被其他程序使用。${TITLE}仍留在已安装程序的列表中：关闭使用这些文件的程序后，可以再次卸载。"
LangString FilesLeft ${EN} "$R1 file(s) could not be removed, such as:$\r$\n$R0$\r$\n$\r$\nAnother program may be using them. ${TITLE} stays in the list of installed programs: close that program, then uninstall again."
LangString PathTooLong ${ZH} "当前用户的 PATH 太长，安装程序无法修改它。请手动把下面的文件夹加入 PATH：$\r$\n$INSTDIR"
LangString PathTooLong ${EN} "The current user's PATH is too long for the installer to change. Please add this folder to PATH yourself:$\r$\n$INSTDIR"
LangString PathNotRemoved ${ZH} "当前用户的 PATH 太长，卸载程序无法修改它。请手动从 PATH 中删除下面的文件夹：$\r$\n$INSTDIR"
LangString PathNotRemoved ${EN} "The current user's PATH is too long for the uninstaller to change. Please remove this folder from PATH yourself:$\r$\n$INSTDIR"
LangString BadSwitch ${ZH} "无法识别的选项：$R0$\r$\n/PATH= 和 /DESKTOP= 后面应为 0 或 1。"
LangString BadSwitch ${EN} "Unknown switch: $R0$\r$\n/PATH= and /DESKTOP= take 0 or 1."

!include "${FILES}"

; The folder Orvandi starts in: the user's Pictures folder, else the profile.
!macro OrvandiStartFolder
  IfFileExists "$PICTURES\*.*" 0 +3
    SetOutPath "$PICTURES"
    Goto +2
    SetOutPath "$PROFILE"
!macroend

!macro OrvandiCheckRunning EXE
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
    System::Call 'kernel32::CreateFileW(w "$INSTDIR\${EXE}", i 0x40000000, i 7, p 0, i 3, i 0x80, p 0) p .r0 ?e'
    Pop $1
    ${If} $0 == -1
      ${If} $1 = 32  ; ERROR_SHARING_VIOLATION
        StrCpy $R0 "${EXE}"
      ${EndIf}
    ${Else}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  ${EndIf}
!macroend

; The installer's and the uninstaller's functions: NAME and un.NAME.
!macro OrvandiFunctions UN

; $R0: the first of the programs in $INSTDIR that runs ("" for none). A
; running program cannot be opened for writing (a sharing violation, on
; Windows as under Wine); renaming it would succeed.
Function ${UN}OrvandiRunning
  Push $0
  Push $1
  StrCpy $R0 ""
  !insertmacro OrvandiCheckRunning "orvandi.exe"
  !insertmacro OrvandiCheckRunning "orvandi-merge.exe"
  Pop $1
  Pop $0
FunctionEnd

; Asks the user to close Orvandi until it no longer runs from $INSTDIR, or
; the user cancels. $R0: "" once it does not run, else the running program
; (the user cancelled; in silent mode at once).
Function ${UN}OrvandiWaitUntilClosed
  ${Do}
    Call ${UN}OrvandiRunning
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" /SD IDCANCEL IDRETRY again
    ${Break}
    again:
  ${Loop}
FunctionEnd

; In a section: stops everything, before anything changed, while Orvandi runs.
Function ${UN}OrvandiStopIfRunning
  Call ${UN}OrvandiWaitUntilClosed
  ${If} $R0 != ""
    DetailPrint "$(RunningStopped)"
    SetErrorLevel 2
    Abort "$(RunningStopped)"
  ${EndIf}
FunctionEnd

; $R0: a value of the user's Path; $R1: that value without its entries naming
; $INSTDIR (with or without a closing "\", in any letter case), the others as
; they were; $R2: how many it had.
Function ${UN}OrvandiPathWithout
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $R1 ""
  StrCpy $R2 0
  StrCpy $4 1        ; no entry kept yet
  StrLen $1 $R0
  StrCpy $0 0        ; where the entry starts
  ${DoUntil} $0 > $1
    StrCpy $2 $0
    ${DoWhile} $2 < $1
      StrCpy $3 $R0 1 $2
      ${If} $3 == ";"
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    IntOp $3 $2 - $0
    StrCpy $3 $R0 $3 $0
    ${If} $3 == $INSTDIR
    ${OrIf} $3 == "$INSTDIR\"
      IntOp $R2 $R2 + 1
    ${ElseIf} $4 = 1
      StrCpy $R1 $3
      StrCpy $4 0
    ${Else}
      StrCpy $R1 "$R1;$3"
    ${EndIf}
    IntOp $0 $2 + 1
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R0: the user's Path (unexpanded); $R3: 1 where it is there but cannot be
; read whole (longer than NSIS's strings, or not a string), else 0.
Function ${UN}OrvandiReadPath
  Push $0
  Push $1
  StrCpy $R3 0
  ClearErrors
  ReadRegStr $R0 HKCU "Environment" "Path"
  ${If} ${Errors}
    StrCpy $R0 ""
    StrCpy $0 0
    ${Do}
      ClearErrors
      EnumRegValue $1 HKCU "Environment" $0
      ${If} ${Errors}
      ${OrIf} $1 == ""
        ${Break}
      ${EndIf}
      ${If} $1 == "Path"
        StrCpy $R3 1
        ${Break}
      ${EndIf}
      IntOp $0 $0 + 1
    ${Loop}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Takes $INSTDIR out of the user's Path where the installer put it there.
Function ${UN}OrvandiRemoveFromPath
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "PathEntryAdded"
  ${If} $0 != 1
    Return
  ${EndIf}
  Call ${UN}OrvandiReadPath
  ${If} $R3 = 1
    DetailPrint "$(PathNotRemoved)"
    MessageBox MB_OK|MB_ICONINFORMATION "$(PathNotRemoved)" /SD IDOK
    Return
  ${EndIf}
  Call ${UN}OrvandiPathWithout
  ${If} $R2 > 0
    ${If} $R1 == ""
      DeleteRegValue HKCU "Environment" "Path"
    ${Else}
      WriteRegExpandStr HKCU "Environment" "Path" $R1
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "PathEntryAdded" 0
FunctionEnd

!macroend
!insertmacro OrvandiFunctions ""
!insertmacro OrvandiFunctions "un."

; Removes one installed file; counts those that stay, in $R1, and names the
; first in $R0.
!macro OrvandiRemoveFile FILE
  Delete "$INSTDIR\${FILE}"
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    ${If} $R1 = 0
      StrCpy $R0 "$INSTDIR\${FILE}"
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${EndIf}
!macroend

; Explorer's entry VERB on the files or folders of CLASS: orvandi.exe with
; ARGS (%1: the item; %V: the folder a folder's background stands for).
!macro OrvandiExplorerEntry CLASS VERB TEXT ARGS
  WriteRegStr HKCU "${CLASSES}\${CLASS}\shell\${VERB}" "" "${TEXT}"
  WriteRegStr HKCU "${CLASSES}\${CLASS}\shell\${VERB}" "Icon" "$INSTDIR\orvandi.exe,0"
  WriteRegStr HKCU "${CLASSES}\${CLASS}\shell\${VERB}\command" "" '"$INSTDIR\orvandi.exe" ${ARGS}'
!macroend

; The entries, and their removal: every class the installer writes to.
!macro OrvandiExplorerEntries
  !insertmacro OrvandiExplorerEntry "Directory" "${FOLDER_VERB}" "${FOLDER_ENTRY}" '"%1"'
  !insertmacro OrvandiExplorerEntry "Directory\Background" "${FOLDER_VERB}" "${FOLDER_ENTRY}" '"%V"'
  !insertmacro OrvandiExplorerEntry "Drive" "${FOLDER_VERB}" "${FOLDER_ENTRY}" '"%1"'
  ; Player: the entry for the whole selection, however many photos (the
  ; other models stop at 15). Explorer starts the command once per photo;
  ; those started together for photos of one folder meet in one window.
  !insertmacro OrvandiExplorerEntry "SystemFileAssociations\.jpg" "${PHOTOS_VERB}" "${PHOTOS_ENTRY}" '"%1"'
  WriteRegStr HKCU "${CLASSES}\SystemFileAssociations\.jpg\shell\${PHOTOS_VERB}" "MultiSelectModel" "Player"
  !insertmacro OrvandiExplorerEntry "SystemFileAssociations\.jpeg" "${PHOTOS_VERB}" "${PHOTOS_ENTRY}" '"%1"'
  WriteRegStr HKCU "${CLASSES}\SystemFileAssociations\.jpeg\shell\${PHOTOS_VERB}" "MultiSelectModel" "Player"
  ; Explorer reads the menus anew.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'  ; SHCNE_ASSOCCHANGED
!macroend
!macro OrvandiRemoveExplorerEntries
  DeleteRegKey HKCU "${CLASSES}\Directory\shell\${FOLDER_VERB}"
  DeleteRegKey HKCU "${CLASSES}\Directory\Background\shell\${FOLDER_VERB}"
  DeleteRegKey HKCU "${CLASSES}\Drive\shell\${FOLDER_VERB}"
  DeleteRegKey HKCU "${CLASSES}\SystemFileAssociations\.jpg\shell\${PHOTOS_VERB}"
  DeleteRegKey HKCU "${CLASSES}\SystemFileAssociations\.jpeg\shell\${PHOTOS_VERB}"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
!macroend

Function RunOrvandi
  !insertmacro OrvandiStartFolder
  Exec '"$INSTDIR\orvandi.exe"'
  SetOutPath "$INSTDIR"
FunctionEnd

; /PATH=0|1 and /DESKTOP=0|1 choose the section SECTION.
!macro OrvandiSwitch SWITCH SECTION
  ClearErrors
  ${GetOptions} $R1 "${SWITCH}" $R2
  ${IfNot} ${Errors}
    ${If} $R2 == "0"
      !insertmacro UnselectSection ${SECTION}
    ${ElseIf} $R2 == "1"
      !insertmacro SelectSection ${SECTION}
    ${Else}
      StrCpy $R0 "${SWITCH}$R2"
      MessageBox MB_OK|MB_ICONSTOP "$(BadSwitch)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Function DirectoryLeave
  Call OrvandiWaitUntilClosed
  ${If} $R0 != ""
    Abort  ; stays on the page
  ${EndIf}
FunctionEnd

Function un.ConfirmLeave
  Call un.OrvandiWaitUntilClosed
  ${If} $R0 != ""
    Abort
  ${EndIf}
FunctionEnd

Section "!$(SecMainText)" SecMain
  SectionIn RO
  Call OrvandiStopIfRunning
  !insertmacro OrvandiInstallFiles
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; A shortcut's working folder is the output folder at its creation.
  !insertmacro OrvandiStartFolder
  Delete "$SMPROGRAMS\${APP}.lnk"  ; the name of earlier versions
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\orvandi.exe" "" "$INSTDIR\orvandi.exe" 0 \
    SW_SHOWNORMAL "" "${DESCRIPTION}"
  SetOutPath "$INSTDIR"
  !insertmacro OrvandiExplorerEntries

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${TITLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Comments" "${DESCRIPTION}"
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

; The user's PATH (HKCU\Environment), for programs started afterwards: the
; install folder once at its end. PathEntryAdded records that the installer
; put it there, so that the uninstaller takes out only what it added.
Section "$(SecPathText)" SecPath
  Call OrvandiReadPath
  ${If} $R3 = 1
    DetailPrint "$(PathTooLong)"
    MessageBox MB_OK|MB_ICONINFORMATION "$(PathTooLong)" /SD IDOK
    Return
  ${EndIf}
  Call OrvandiPathWithout
  ${If} $R2 > 0
    Return  ; there already
  ${EndIf}
  StrLen $0 $R0
  StrLen $1 $INSTDIR
  IntOp $0 $0 + $1
  IntOp $0 $0 + 1  ; the ";"
  ${If} $0 >= ${NSIS_MAX_STRLEN}
    DetailPrint "$(PathTooLong)"
    MessageBox MB_OK|MB_ICONINFORMATION "$(PathTooLong)" /SD IDOK
    Return
  ${EndIf}
  StrCpy $1 $R0 1 -1
  ${If} $R0 == ""
    StrCpy $R0 $INSTDIR
  ${ElseIf} $1 == ";"
    StrCpy $R0 "$R0$INSTDIR"
  ${Else}
    StrCpy $R0 "$R0;$INSTDIR"
  ${EndIf}
  WriteRegExpandStr HKCU "Environment" "Path" $R0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "PathEntryAdded" 1
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

Section "$(SecDesktopText)" SecDesktop
  !insertmacro OrvandiStartFolder
  CreateShortCut "$DESKTOP\${SHORTCUT}" "$INSTDIR\orvandi.exe" "" "$INSTDIR\orvandi.exe" 0 \
    SW_SHOWNORMAL "" "${DESCRIPTION}"
  SetOutPath "$INSTDIR"
SectionEnd

; A reinstall without a choice takes back what an earlier install made of it.
Section "-Choices left out"
  ${IfNot} ${SectionIsSelected} ${SecPath}
    Call OrvandiRemoveFromPath
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${SHORTCUT}"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "$(SecMainHelp)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "$(SecPathHelp)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "$(SecDesktopHelp)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  SetShellVarContext current
  SetRegView 64
  ${GetParameters} $R1
  !insertmacro OrvandiSwitch "/PATH=" ${SecPath}
  !insertmacro OrvandiSwitch "/DESKTOP=" ${SecDesktop}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

; The entry in the list of installed programs goes last, once every file
; went: an uninstall that cannot remove a file keeps it (and the uninstaller,
; the shortcuts and the PATH entry), so that it can be run again.
Section "Uninstall"
  Call un.OrvandiStopIfRunning
  StrCpy $R0 ""
  StrCpy $R1 0
  !insertmacro OrvandiRemoveFiles
  ${If} $R1 > 0
    DetailPrint "$(FilesLeft)"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(FilesLeft)" /SD IDOK
    SetErrorLevel 2
    Abort "$(FilesLeft)"
  ${EndIf}
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$DESKTOP\${SHORTCUT}"
  !insertmacro OrvandiRemoveExplorerEntries
  Call un.OrvandiRemoveFromPath
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
