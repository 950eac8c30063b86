; The Windows installer of the launcher, built with NSIS (makensis) from a deployed
; installation (cmake --install into a staging directory; see scripts/run-windows-tests.sh):
;
;   makensis -DSTAGE=<staged files> -DVERSION=1.0.0 -DOUTFILE=TavroluneSetup.exe TavroluneSetup.nsi
;
; A per-user installation: no administrator is needed, and the launcher may write into its own
; installation, which its updates do. Silent use: TavroluneSetup.exe /S [/D=<folder>] installs,
; "%LOCALAPPDATA%\Tavrolune Setup\Uninstall.exe" /S uninstalls (add /REMOVESETTINGS to drop the
; settings as well).
;
; The uninstaller stays outside the installation: the launcher's update check removes every
; file of its installation that the published build does not list.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include FileFunc.nsh

!ifndef STAGE
  !error "STAGE (the directory of the files to install) is not defined"
!endif
!ifndef VERSION
  !define VERSION "0.0.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "TavroluneSetup.exe"
!endif

!define PRODUCT "Tavrolune Launcher"
!define LAUNCHER "TavroluneLauncher.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrolune"
; Where the launcher keeps its settings (QSettings, organization Tavrolune).
!define SETTINGS_KEY "Software\Tavrolune"
!define UNINSTALLER_DIR "$LOCALAPPDATA\Tavrolune Setup"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Tavrolune"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Tavrolune"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

; The uninstaller removes the whole folder, game files that the launcher downloaded included, so
; the installation never goes into a folder that holds anything else.
Function .onVerifyInstDir
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\${LAUNCHER}"
    FindFirst $0 $1 "$INSTDIR\*.*"
    ${DoUntil} $1 == ""
      ${If} $1 != "."
      ${AndIf} $1 != ".."
        FindClose $0
        Abort
      ${EndIf}
      FindNext $0 $1
    ${Loop}
    FindClose $0
  ${EndIf}
FunctionEnd

Section "Launcher"
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  CreateDirectory "${UNINSTALLER_DIR}"
  WriteUninstaller "${UNINSTALLER_DIR}\Uninstall.exe"

  ; The shortcut starts the launcher in its installation (SetOutPath above), as it needs.
  CreateDirectory "$SMPROGRAMS\Tavrolune"
  CreateShortCut "$SMPROGRAMS\Tavrolune\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tavrolune"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"${UNINSTALLER_DIR}\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"${UNINSTALLER_DIR}\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The uninstaller's own folder is not the installation: where that is, the registry says.
Function un.onInit
  SetShellVarContext current
  ReadRegStr $INSTDIR HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $INSTDIR == ""
    StrCpy $INSTDIR "$LOCALAPPDATA\Tavrolune"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; Only a folder that holds the launcher is removed: a recorded location that holds something
  ; else by now is left alone.
  ${If} ${FileExists} "$INSTDIR\${LAUNCHER}"
    RMDir /r "$INSTDIR"
  ${EndIf}
  Delete "${UNINSTALLER_DIR}\Uninstall.exe"
  RMDir "${UNINSTALLER_DIR}"
  Delete "$SMPROGRAMS\Tavrolune\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\Tavrolune"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; What the launcher keeps for its downloads (kept parts, the digest cache) goes too: under
  ; "Tavrolune", or under "Tavrolune State" where the first would have been inside the
  ; installation (see src/core/statepaths.h).
  RMDir /r "$LOCALAPPDATA\cache\Tavrolune"
  RMDir /r "$LOCALAPPDATA\cache\Tavrolune State"

  ; The settings stay unless the player asks otherwise.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    StrCpy $2 "remove"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION \
      "Also remove your ${PRODUCT} settings?" /SD IDNO IDNO keep
    StrCpy $2 "remove"
  ${EndIf}
  ${If} $2 == "remove"
    DeleteRegKey HKCU "${SETTINGS_KEY}\TavroluneLauncher"
    DeleteRegKey /ifempty HKCU "${SETTINGS_KEY}"
    ; With them what the launcher learnt about the installation (the releases it accepted,
    ; a failed hand-over), kept there since the default folder is "$LOCALAPPDATA\Tavrolune".
    RMDir /r "$LOCALAPPDATA\Tavrolune State"
  ${EndIf}
  keep:
SectionEnd
