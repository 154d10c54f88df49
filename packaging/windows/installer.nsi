; The players' installer of Ostrelin FR: per user, no elevation, French.
; Built by scripts/package-windows, which defines
;   VERSION   the program's version (X.Y.Z)
;   PROGRAM   the signed, stripped OstrelinFR.exe
;   CONFIG    the deployment's bootstrap-config.json
;   OUTFILE   the installer to write
;   SIGN      (optional) a command that signs the file named by %1 in place

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestSupportedOS all
ManifestLongPathAware true
SetCompressor /SOLID lzma

!macro REQUIRE name
  !ifndef ${name}
    !error "${name} is not defined: scripts/package-windows builds the installer"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE PROGRAM
!insertmacro REQUIRE CONFIG
!insertmacro REQUIRE OUTFILE
!ifdef SIGN
  !finalize '"${SIGN}" "%1"' = 0
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!define NAME "Ostrelin FR"
!define PUBLISHER "Quenvar"
!define EXE "OstrelinFR.exe"
; The bootstrap's own update writes the new program beside it under NEW_EXE
; and may rename the running one aside to OLD_EXE (deleted by a later start).
!searchreplace NEW_EXE "${EXE}" ".exe" ".new.exe"
!searchreplace OLD_EXE "${EXE}" ".exe" ".old.exe"
!define UNINSTALLER "Desinstaller.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OstrelinFR"
; The bootstrap's single-instance guard (src/platform/instance.hpp) and its
; data root in %LOCALAPPDATA%.
!define GUARD "Local\QuenvarOstrelinLauncher"
!define DATA_ROOT "OstrelinFRLauncher"
!define /math LONGEST ${NSIS_MAX_STRLEN} - 260

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
BrandingText "${NAME} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1036 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1036 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${NAME}"
VIAddVersionKey /LANG=1036 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Démarrer ${NAME}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartBootstrap

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

; Waits while a bootstrap runs: its guard exists (or exists and may not be
; opened, when a bootstrap of another integrity level holds it). The player
; closes it and retries, or gives up; a silent run gives up at once, with
; exit status 2.
!macro WAIT_FOR_BOOTSTRAP prefix
  ${Do}
    ; SYNCHRONIZE; ERROR_ACCESS_DENIED (5) means it exists as well.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${GUARD}") p .r0 ?e'
    Pop $1
    ${If} $0 <> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIf} $1 <> 5
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${NAME} est ouvert. Fermez-le, puis cliquez sur Réessayer." \
      /SD IDCANCEL IDRETRY ${prefix}retry
    SetErrorLevel 2
    Quit
    ${prefix}retry:
  ${Loop}
!macroend

; Deletes a program left by an interrupted update of the bootstrap, which a
; later start could otherwise take for a new program; one that stays (a
; scanner holds it) stops the installation before it writes anything, with a
; retry. A silent run gives up at once, with exit status 2.
!macro DELETE_LEFTOVER file prefix
  ${Do}
    SetFileAttributes "$INSTDIR\${file}" NORMAL
    Delete "$INSTDIR\${file}"
    ${IfNot} ${FileExists} "$INSTDIR\${file}"
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Impossible de supprimer $INSTDIR\${file}. Fermez le programme qui l’utilise, puis cliquez sur Réessayer." \
      /SD IDCANCEL IDRETRY ${prefix}retry
    SetErrorLevel 2
    Quit
    ${prefix}retry:
  ${Loop}
!macroend

Section "${NAME}" SecProgram
  SectionIn RO
  ; Checked again: the player may have started it on the welcome page.
  !insertmacro WAIT_FOR_BOOTSTRAP install_
  SetOutPath "$INSTDIR"
  ; Every file is written again: installing over an installation repairs it.
  SetOverwrite on
  !insertmacro DELETE_LEFTOVER "${NEW_EXE}" new_
  !insertmacro DELETE_LEFTOVER "${OLD_EXE}" old_
  SetFileAttributes "$INSTDIR\${EXE}" NORMAL
  SetFileAttributes "$INSTDIR\bootstrap-config.json" NORMAL
  File "/oname=${EXE}" "${PROGRAM}"
  File "/oname=bootstrap-config.json" "${CONFIG}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Raccourci sur le Bureau" SecDesktop
  CreateShortcut "$DESKTOP\${NAME}.lnk" "$INSTDIR\${EXE}"
SectionEnd

; /DESKTOP: the desktop shortcut in a silent run too.
Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DESKTOP" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecDesktop} ${SF_SELECTED}
  ${EndIf}
  !insertmacro WAIT_FOR_BOOTSTRAP init_
FunctionEnd

; Started as the player: an installer that was run elevated anyway hands the
; start to the shell (explorer), which starts programs with the player's own
; rights.
Function StartBootstrap
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r1) i .r2'
  StrCpy $4 0
  ${If} $2 <> 0
    ; TokenElevation (20): one DWORD, non-zero when elevated.
    System::Call 'advapi32::GetTokenInformation(p r1, i 20, *i .r4, i 4, *i .r3)'
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $4 <> 0
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
  ${Else}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
FunctionEnd

; $R5 = 1 when the entry at $R0 is itself what its name reaches: opened
; without following a link (FILE_FLAG_OPEN_REPARSE_POINT), its final name is
; its own. Windows opens a link or junction itself that way; Wine cannot, and
; names the target instead, and there deleting the link would delete what it
; points to, so such an entry is left where it is.
Function un.Own
  StrCpy $R5 0
  ; FILE_READ_ATTRIBUTES, every sharing, OPEN_EXISTING,
  ; FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT
  System::Call 'kernel32::CreateFileW(w R0, i 0x80, i 7, p 0, i 3, i 0x02200000, p 0) p .R6'
  ${If} $R6 <> -1
    System::Call 'kernel32::GetFinalPathNameByHandleW(p R6, w .R7, i ${NSIS_MAX_STRLEN}, i 0) i .R8'
    System::Call 'kernel32::CloseHandle(p R6)'
    ${If} $R8 <> 0
    ${AndIf} $R8 < ${NSIS_MAX_STRLEN}
    ${AndIf} $R7 == $R0
      StrCpy $R5 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Removes the entry at $R0 (a "\\?\" path, so deep ones too) and, for a
; folder, what it holds. A link or junction is removed itself; what it points
; to is never entered: the attributes are those of the entry, not of its
; target, which RMDir /r would follow.
Function un.RemoveTree
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  Push $R8
  Call un.Own
  ${If} $R5 = 1
    System::Call 'kernel32::GetFileAttributesW(w R0) i .R3'
    IntOp $R4 $R3 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
    IntOp $R5 $R3 & 0x10  ; FILE_ATTRIBUTE_DIRECTORY
    ${If} $R3 = -1
      ; gone meanwhile
    ${ElseIf} $R4 <> 0
      ; The link itself: RemoveDirectoryW for a junction or folder link,
      ; DeleteFileW for a file link.
      System::Call 'kernel32::RemoveDirectoryW(w R0) i .R4'
      ${If} $R4 = 0
        System::Call 'kernel32::DeleteFileW(w R0)'
      ${EndIf}
    ${ElseIf} $R5 = 0
      System::Call 'kernel32::DeleteFileW(w R0) i .R4'
      ${If} $R4 = 0
        ; read-only
        System::Call 'kernel32::SetFileAttributesW(w R0, i 0x80)'
        System::Call 'kernel32::DeleteFileW(w R0)'
      ${EndIf}
    ${Else}
      ClearErrors
      FindFirst $R1 $R2 "$R0\*"
      ${DoUntil} ${Errors}
        ; A name that would not fit a string of this installer is left alone
        ; rather than cut to the name of something else.
        StrCpy $R3 "$R0\$R2"
        StrLen $R4 $R3
        ${If} $R2 != "."
        ${AndIf} $R2 != ".."
        ${AndIf} $R2 != ""
        ${AndIf} $R4 < ${LONGEST}
          Push $R3
          Call un.RemoveTree
        ${EndIf}
        ClearErrors
        FindNext $R1 $R2
      ${Loop}
      FindClose $R1
      System::Call 'kernel32::RemoveDirectoryW(w R0)'
    ${EndIf}
  ${EndIf}
  Pop $R8
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function un.onInit
  !insertmacro WAIT_FOR_BOOTSTRAP uninit_
FunctionEnd

Section "Uninstall"
  !insertmacro WAIT_FOR_BOOTSTRAP uninstall_
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$DESKTOP\${NAME}.lnk"
  ; The program folder holds only what the installer put there; anything else
  ; (a folder chosen with /D= that held other files) stays.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${NEW_EXE}"
  Delete "$INSTDIR\${OLD_EXE}"
  Delete "$INSTDIR\bootstrap-config.json"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  ; The data root is where the bootstrap puts it, in the LOCALAPPDATA that it
  ; sees, taken by its final name ("\\?\C:\..."), which the names below it
  ; then extend.
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 != ""
    ; FILE_FLAG_BACKUP_SEMANTICS: a folder
    System::Call 'kernel32::CreateFileW(w r0, i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p .r1'
    ${If} $1 <> -1
      System::Call 'kernel32::GetFinalPathNameByHandleW(p r1, w .r2, i ${NSIS_MAX_STRLEN}, i 0) i .r3'
      System::Call 'kernel32::CloseHandle(p r1)'
      ${If} $3 <> 0
      ${AndIf} $3 < ${LONGEST}
        Push "$2\${DATA_ROOT}"
        Call un.RemoveTree
      ${EndIf}
    ${EndIf}
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
