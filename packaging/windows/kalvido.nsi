; The Windows installer of Kalvido (NSIS 3): the program in Program Files, a Start-menu
; entry, the tables' folder "Kalvido" in the user's Documents, and an uninstaller that
; removes the program and leaves the tables, settings and account data where they are.
;
;   makensis -DSTAGE=<folder> -DVERSION=0.1.0 -DOUTFILE=kalvido-0.1.0-setup.exe kalvido.nsi
;
; STAGE holds what the program needs beside it: kalvido.exe, icon.png, kalvido.ico and the
; Qt libraries and plugins (windeployqt puts them there), qtkeychain and the libraries
; vcpkg built.
Unicode true
!include "MUI2.nsh"

!ifndef STAGE
  !error "STAGE, the folder holding kalvido.exe and its libraries, is not set"
!endif
!ifndef VERSION
  !define VERSION "0.1.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "kalvido-${VERSION}-setup.exe"
!endif

!define PRODUCT "Kalvido"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalvido"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "Software\${PRODUCT}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "Kalvido"

!define MUI_ICON "${STAGE}\kalvido.ico"
!define MUI_UNICON "${STAGE}\kalvido.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\kalvido.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Section "Kalvido" SecProgram
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Start menu: the program, under its own name.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\kalvido.exe" "" "$INSTDIR\kalvido.ico"

  WriteRegStr HKLM "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kalvido"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kalvido.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The tables live in the installing user's Documents: the program cannot write beside
  ; itself in Program Files and looks there (it creates the folder too, should it be gone).
  SetShellVarContext current
  CreateDirectory "$DOCUMENTS\${PRODUCT}"
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The program folder only: tables in Documents, settings in %APPDATA%\Kalvido and the
  ; password in the Credential Manager stay.
  RMDir /r "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\${PRODUCT}"
SectionEnd
