; The installer of the Lyravale library server for Windows, made on Debian with
; makensis by scripts/windows_package.py --installer:
;   makensis -DVERSION=x.y.z -DSTAGE=<folder> -DOUTFILE=<setup.exe> lyravale-library.nsi
; STAGE holds pc-library.exe, allow-phones.exe, pc-library.ico, README.txt,
; LICENSE.txt and THIRD-PARTY-NOTICES.txt.
;
; Per user and without elevation: the program goes to
; %LOCALAPPDATA%\Programs\Lyravale, its settings to %APPDATA%\Lyravale\config.json,
; the uninstaller to the user's own Apps list. One page of settings; every setting
; can also come from the command line, for a silent install:
;   setup.exe /S /MUSIC=<folder> /PASSCODE=<text> /NETWORK=yes|no /STARTUP=yes|no
;             /SUBSONIC=compatible|strict [/PORT=<number>] [/D=<program folder>]
; A bad value ends a silent install with exit status 2 before anything is written.
;
; The configuration file is written by the program being installed, run as a
; helper (pc-library.exe --setup write, values in LYRAVALE_SETUP_* variables):
; the script language writes files only in the ANSI code page, and the program
; knows its own format.

Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include nsDialogs.nsh
!include FileFunc.nsh

!define NAME "Lyravale library server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Lyravale"
!define RULE "Lyravale library server"
!define MENU "$SMPROGRAMS\Lyravale"
!define STARTUP_LINK "$SMSTARTUP\Lyravale library.lnk"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Lyravale"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Lyravale ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "CompanyName" "Lyravale"
VIAddVersionKey "FileDescription" "${NAME} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "the Lyravale authors"

Var Config        ; the configuration file
Var Library         ; the library folder
Var Passcode
Var Network       ; 1: listen on all interfaces, 0: on loopback
Var Startup       ; 1: a shortcut in the Startup folder
Var Subsonic      ; compatible or strict
Var Port
Var Upgrade       ; 1 when a configuration file exists already
Var Given         ; the settings given on the command line, as "music passcode ..."
Var OptionError   ; the first bad option, for the message and exit status 2
Var Helper        ; the program being installed, unpacked to run as the helper
Var RemoveData    ; uninstaller: 1 removes the settings and the data too
Var FinishText    ; what the last page says

; Page controls.
Var MusicBox
Var PasscodeBox
Var NetworkBox
Var StartupBox
Var SubsonicBox
Var RemoveBox

!define MUI_ICON "${STAGE}\pc-library.ico"
!define MUI_UNICON "${STAGE}\pc-library.ico"
!define MUI_ABORTWARNING

Page custom SettingsPage SettingsLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Lyravale is installed"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start the Lyravale library server now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartServer
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.RemovePage un.RemoveLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---------------------------------------------------------------------------
; Options

; Reads the command line into the settings. The words are split by the system's
; own rules (CommandLineToArgvW), so a quoted value keeps its blanks, quotes and
; backslashes exactly; the usual ${GetOptions} would keep the quotes that Windows
; programs (and Wine) put around such a word. /D= ends the options, as always.
Function ReadOptions
  System::Call 'kernel32::GetCommandLineW() p .r0'
  System::Call 'shell32::CommandLineToArgvW(p r0, *i .r1) p .r2'
  StrCpy $3 1
  ${DoWhile} $3 < $1
    IntOp $4 $3 * 8
    IntPtrOp $5 $2 + $4
    System::Call '*$5(p .r6)'
    System::Call 'kernel32::lstrcpynW(w .r7, p r6, i ${NSIS_MAX_STRLEN})'
    IntOp $3 $3 + 1
    StrCpy $8 $7 3
    ${If} $8 == "/D="
      ${Break}
    ${ElseIf} $7 == "/S"
    ${OrIf} $7 == "/NCRC"
      ${Continue}
    ${EndIf}
    StrCpy $8 $7 7
    StrCpy $9 $7 "" 7
    ${If} $8 == "/MUSIC="
      StrCpy $Library $9
      StrCpy $Given "$Given music"
      ${Continue}
    ${EndIf}
    StrCpy $8 $7 6
    StrCpy $9 $7 "" 6
    ${If} $8 == "/PORT="
      StrCpy $Port $9
      StrCpy $Given "$Given port"
      ${Continue}
    ${EndIf}
    StrCpy $8 $7 9
    StrCpy $9 $7 "" 9
    ${If} $8 == "/NETWORK="
      ${If} $9 == "yes"
        StrCpy $Network 1
      ${ElseIf} $9 == "no"
        StrCpy $Network 0
      ${ElseIf} $OptionError == ""
        StrCpy $OptionError "/NETWORK takes yes or no, not $\"$9$\"."
      ${EndIf}
      StrCpy $Given "$Given network"
      ${Continue}
    ${ElseIf} $8 == "/STARTUP="
      ${If} $9 == "yes"
        StrCpy $Startup 1
      ${ElseIf} $9 == "no"
        StrCpy $Startup 0
      ${ElseIf} $OptionError == ""
        StrCpy $OptionError "/STARTUP takes yes or no, not $\"$9$\"."
      ${EndIf}
      StrCpy $Given "$Given startup"
      ${Continue}
    ${EndIf}
    StrCpy $8 $7 10
    StrCpy $9 $7 "" 10
    ${If} $8 == "/PASSCODE="
      StrCpy $Passcode $9
      StrCpy $Given "$Given passcode"
      ${Continue}
    ${ElseIf} $8 == "/SUBSONIC="
      StrCpy $Subsonic $9
      StrCpy $Given "$Given subsonic"
      ${Continue}
    ${EndIf}
    ${If} $OptionError == ""
      StrCpy $OptionError "Unknown option $\"$7$\"."
    ${EndIf}
  ${Loop}
  System::Call 'kernel32::LocalFree(p r2)'
FunctionEnd

; Sets $0 to 1 when the setting named on the stack was given on the command line.
!macro IsGiven name
  StrCpy $0 0
  Push $Given
  Push " ${name}"
  Call HasWord
  Pop $0
!macroend

; Pushes 1 when the text pushed second holds the word pushed first, else 0.
!macro HasWord un
Function ${un}HasWord
  Exch $R0  ; the word
  Exch
  Exch $R1  ; the text
  Push $R2
  Push $R3
  StrLen $R2 $R0
  StrCpy $R3 0
  ${Do}
    StrCpy $0 $R1 $R2 $R3
    ${If} $0 == ""
      StrCpy $R0 0
      ${Break}
    ${ElseIf} $0 == $R0
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro HasWord ""
!insertmacro HasWord "un."

; Checks the port: a number from 1 to 65535. Sets $OptionError otherwise.
Function CheckPort
  StrCpy $0 $Port 1
  IntOp $1 $Port + 0
  IntFmt $2 "%d" $1
  ${If} $2 != $Port
  ${OrIf} $1 < 1
  ${OrIf} $1 > 65535
  ${OrIf} $0 == "0"
    ${If} $OptionError == ""
      StrCpy $OptionError "/PORT takes a number from 1 to 65535, not $\"$Port$\"."
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; The helper

; Sets the helper's environment variable named first to the text of the second
; argument, or removes it when the third argument is 0.
!macro HelperValue variable value wanted
  StrCpy $0 "${value}"
  ${If} ${wanted} == 1
    System::Call 'kernel32::SetEnvironmentVariableW(w "${variable}", w r0)'
  ${Else}
    System::Call 'kernel32::SetEnvironmentVariableW(w "${variable}", p 0)'
  ${EndIf}
!macroend

; Hands the settings to the helper: all of them for a new configuration file,
; only those given on the command line for one that exists.
Function HelperValues
  StrCpy $R9 1
  ${If} $Upgrade == 1
    !insertmacro IsGiven music
    StrCpy $R9 $0
  ${EndIf}
  !insertmacro HelperValue LYRAVALE_SETUP_MUSIC $Library $R9
  ${If} $Upgrade == 1
    !insertmacro IsGiven passcode
    StrCpy $R9 $0
  ${EndIf}
  !insertmacro HelperValue LYRAVALE_SETUP_TOKEN $Passcode $R9
  ${If} $Upgrade == 1
    !insertmacro IsGiven subsonic
    StrCpy $R9 $0
  ${EndIf}
  !insertmacro HelperValue LYRAVALE_SETUP_SUBSONIC $Subsonic $R9
  ${If} $Upgrade == 1
    !insertmacro IsGiven network
    StrCpy $R9 $0
    !insertmacro IsGiven port
    IntOp $R9 $R9 | $0
  ${EndIf}
  ${If} $Network == 1
    StrCpy $R8 "0.0.0.0:$Port"
  ${Else}
    StrCpy $R8 "127.0.0.1:$Port"
  ${EndIf}
  !insertmacro HelperValue LYRAVALE_SETUP_LISTEN $R8 $R9
FunctionEnd

; Turns the helper's exit status (on the stack) into a sentence for the user, in $0.
Function HelperMessage
  Exch $0
  ${If} $0 == 3
    StrCpy $0 "Please enter a passcode: apps need it to connect."
  ${ElseIf} $0 == 4
    StrCpy $0 "The library folder $\"$Library$\" cannot be used: it is a file, or lies below one. Please choose a folder."
  ${ElseIf} $0 == 5
    StrCpy $0 "The Subsonic mode must be compatible or strict, not $\"$Subsonic$\"."
  ${ElseIf} $0 == 7
    StrCpy $0 "The settings file $Config cannot be read or written. Fix or delete it, then try again."
  ${Else}
    StrCpy $0 "The settings could not be checked (status $0)."
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Installer

Function .onInit
  SetShellVarContext current
  InitPluginsDir
  StrCpy $Helper "$PLUGINSDIR\pc-library.exe"
  File "/oname=$Helper" "${STAGE}\pc-library.exe"
  StrCpy $Config "$APPDATA\Lyravale\config.json"

  ; Defaults; an existing installation keeps its settings and its Startup entry.
  StrCpy $Library "$PROFILE\Music"
  StrCpy $Network 1
  StrCpy $Startup 1
  StrCpy $Subsonic "compatible"
  StrCpy $Port 4535
  StrCpy $Upgrade 0
  ${If} ${FileExists} $Config
    StrCpy $Upgrade 1
    StrCpy $Startup 0
    ${If} ${FileExists} "${STARTUP_LINK}"
      StrCpy $Startup 1
    ${EndIf}
  ${EndIf}
  Call ReadOptions
  Call CheckPort

  ${If} $Passcode == ""
  ${AndIf} $Upgrade == 0
    !insertmacro IsGiven passcode
    ${If} ${Silent}
      ${If} $OptionError == ""
        StrCpy $OptionError "A passcode is needed: /PASSCODE=<text>."
      ${EndIf}
    ${ElseIf} $0 == 0
      nsExec::ExecToStack '"$Helper" --setup passcode'
      Pop $0
      Pop $1
      ${If} $0 == 0
        StrCpy $Passcode $1 19  ; without the line end
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ; The page checks what it shows; the values of a silent install, and those
  ; given to an upgrade (which shows no page), are checked here.
  ${If} $OptionError == ""
  ${AndIf} ${Silent}
  ${OrIf} $Upgrade == 1
    Call HelperValues
    nsExec::Exec '"$Helper" --setup check'
    Pop $0
    ${If} $0 != 0
      Push $0
      Call HelperMessage
      StrCpy $OptionError $0
    ${EndIf}
  ${EndIf}
  ${If} $OptionError != ""
    MessageBox MB_ICONSTOP|MB_OK "$OptionError" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Function SettingsPage
  ; An installation over an earlier one keeps its settings: the page is left out.
  ${If} $Upgrade == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Settings" "Where your music is, and who may connect. You can change them later."
  nsDialogs::Create 1018
  Pop $0

  ${NSD_CreateLabel} 0 0 100% 10u "Library folder (the server only reads it, and never writes into it):"
  Pop $0
  ${NSD_CreateDirRequest} 0 11u 240u 13u "$Library"
  Pop $MusicBox
  ${NSD_CreateBrowseButton} 244u 10u 52u 15u "Browse..."
  Pop $0
  ${NSD_OnClick} $0 BrowseMusic

  ${NSD_CreateLabel} 0 31u 100% 10u "Passcode (apps and the web player ask for it; note it down or copy it now):"
  Pop $0
  ${NSD_CreateText} 0 42u 240u 13u "$Passcode"
  Pop $PasscodeBox
  ${NSD_CreateButton} 244u 41u 52u 15u "New"
  Pop $0
  ${NSD_OnClick} $0 NewPasscode

  ${NSD_CreateCheckbox} 0 64u 100% 12u "Let &phones and other computers on my home network connect"
  Pop $NetworkBox
  ${If} $Network == 1
    ${NSD_Check} $NetworkBox
  ${EndIf}
  ${NSD_CreateCheckbox} 0 79u 100% 12u "Start the server when I &log on to Windows (in a minimised window)"
  Pop $StartupBox
  ${If} $Startup == 1
    ${NSD_Check} $StartupBox
  ${EndIf}
  ${NSD_CreateCheckbox} 0 94u 100% 12u "&Compatible mode for Subsonic apps (recommended; reads tags, covers and lyrics)"
  Pop $SubsonicBox
  ${If} $Subsonic == "compatible"
    ${NSD_Check} $SubsonicBox
  ${EndIf}
  ${NSD_CreateLabel} 0 113u 100% 24u "Phones also need the firewall to let them in: after installing, choose \
      $\"Allow phones to connect$\" in the Start menu. The settings are kept in $Config."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function BrowseMusic
  ${NSD_GetText} $MusicBox $0
  nsDialogs::SelectFolderDialog "Choose the folder that holds your music" $0
  Pop $0
  ${If} $0 != "error"
  ${AndIf} $0 != ""
    ${NSD_SetText} $MusicBox $0
  ${EndIf}
FunctionEnd

Function NewPasscode
  nsExec::ExecToStack '"$Helper" --setup passcode'
  Pop $0
  Pop $1
  ${If} $0 == 0
    StrCpy $1 $1 19
    ${NSD_SetText} $PasscodeBox $1
  ${EndIf}
FunctionEnd

Function SettingsLeave
  ${NSD_GetText} $MusicBox $Library
  ${NSD_GetText} $PasscodeBox $Passcode
  ${NSD_GetState} $NetworkBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Network 1
  ${Else}
    StrCpy $Network 0
  ${EndIf}
  ${NSD_GetState} $StartupBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Startup 1
  ${Else}
    StrCpy $Startup 0
  ${EndIf}
  ${NSD_GetState} $SubsonicBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Subsonic "compatible"
  ${Else}
    StrCpy $Subsonic "strict"
  ${EndIf}
  ${If} $Passcode == ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "Please enter a passcode: apps need it to connect."
    Abort
  ${EndIf}
  Call HelperValues
  nsExec::Exec '"$Helper" --setup check'
  Pop $0
  ${If} $0 != 0
    Push $0
    Call HelperMessage
    MessageBox MB_ICONEXCLAMATION|MB_OK "$0"
    Abort
  ${EndIf}
FunctionEnd

Function StartServer
  Exec '"$INSTDIR\pc-library.exe" -config "$Config"'
FunctionEnd

; A running server holds its program file: it is asked to close (or closed, in a
; silent install) before the program is replaced.
Function CloseRunningServer
  nsExec::Exec '"$Helper" --setup running "$INSTDIR"'
  Pop $0
  ${If} $0 == 1
    MessageBox MB_ICONQUESTION|MB_OKCANCEL "The Lyravale library server is running. It will be closed to \
        install the new version; start it again afterwards from the Start menu." /SD IDOK IDOK close
    DetailPrint "The running server was left open."
    SetErrorLevel 2
    Abort "The running server was left open."
  close:
    nsExec::ExecToLog '"$Helper" --setup stop "$INSTDIR"'
    Pop $0
    ${If} $0 != 0
      SetErrorLevel 2
      Abort "The running server could not be closed."
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Lyravale library server"
  SectionIn RO
  Call CloseRunningServer

  ; The settings first: a value the helper refuses leaves nothing installed.
  StrCpy $0 1
  ${If} $Upgrade == 1
  ${AndIf} $Given == ""
    StrCpy $0 0
  ${EndIf}
  ${If} $0 == 1
    Call HelperValues
    DetailPrint "Writing the settings: $Config"
    nsExec::ExecToLog '"$Helper" --setup write "$Config"'
    Pop $0
    ${If} $0 != 0
      Push $0
      Call HelperMessage
      MessageBox MB_ICONSTOP|MB_OK "$0" /SD IDOK
      SetErrorLevel 2
      Abort "$0"
    ${EndIf}
  ${Else}
    DetailPrint "Keeping the settings: $Config"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE}\pc-library.exe"
  File "${STAGE}\allow-phones.exe"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${MENU}"
  CreateShortCut "${MENU}\Lyravale library.lnk" "$INSTDIR\pc-library.exe" '-config "$Config"' \
      "$INSTDIR\pc-library.exe" 0 SW_SHOWNORMAL "" "Starts the Lyravale library server in its window"
  CreateShortCut "${MENU}\Lyravale settings.lnk" "$WINDIR\notepad.exe" '"$Config"' \
      "$INSTDIR\pc-library.exe" 0 SW_SHOWNORMAL "" "Opens the settings of the Lyravale library server"
  CreateShortCut "${MENU}\Allow phones to connect.lnk" "$INSTDIR\allow-phones.exe" "" \
      "$INSTDIR\allow-phones.exe" 0 SW_SHOWNORMAL "" "Lets phones on private networks through the firewall"
  CreateShortCut "${MENU}\Uninstall Lyravale.lnk" "$INSTDIR\uninstall.exe"
  ${If} $Startup == 1
    CreateShortCut "${STARTUP_LINK}" "$INSTDIR\pc-library.exe" '-config "$Config"' \
        "$INSTDIR\pc-library.exe" 0 SW_SHOWMINIMIZED "" "Starts the Lyravale library server"
  ${Else}
    Delete "${STARTUP_LINK}"
  ${EndIf}

  ${If} $Upgrade == 1
    StrCpy $FinishText "The settings from before were kept. Lyravale settings, in the Start menu, shows \
        them, with the passcode that apps ask for."
  ${Else}
    StrCpy $FinishText "Apps connect to http://<this computer>:$Port with any user name and the \
        passcode:$\r$\n$\r$\n        $Passcode$\r$\n$\r$\nThe Start menu holds Lyravale library, Lyravale \
        settings and Allow phones to connect."
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Lyravale"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pc-library.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; ---------------------------------------------------------------------------
; Uninstaller: removes the program, its shortcuts, its Startup entry and its
; firewall rule; the settings (%APPDATA%\Lyravale) and the data
; (%LOCALAPPDATA%\Lyravale) only when asked, by the box on its page or by
; /REMOVEDATA=yes. The program folder is emptied file by file, never removed
; whole, in case it was put somewhere that holds other files.

Function un.onInit
  SetShellVarContext current
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "yes"
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.RemovePage
  !insertmacro MUI_HEADER_TEXT "Remove Lyravale" "The Lyravale library server will be removed from this computer."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 56u "The program, its Start menu entries, its Startup entry and its firewall rule \
      are removed. Your music is not touched.$\r$\n$\r$\nThe settings ($APPDATA\Lyravale) and the server's data \
      ($LOCALAPPDATA\Lyravale) stay for a later installation, unless you tick the box."
  Pop $0
  ${NSD_CreateCheckbox} 0 62u 100% 12u "Also remove my &settings and data"
  Pop $RemoveBox
  nsDialogs::Show
FunctionEnd

Function un.RemoveLeave
  ${NSD_GetState} $RemoveBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  nsExec::ExecToLog '"$INSTDIR\pc-library.exe" --setup stop "$INSTDIR"'
  Pop $0

  ; The library folder is never removed, even when it was put inside the settings
  ; or the data folder: the helper says whether it is (1 for "do not remove",
  ; also when it cannot tell), while the program is still there to ask.
  StrCpy $R1 1
  StrCpy $R2 1
  ${If} $RemoveData == 1
    nsExec::Exec '"$INSTDIR\pc-library.exe" --setup holds-library "$APPDATA\Lyravale\config.json" \
        "$LOCALAPPDATA\Lyravale"'
    Pop $R1
    nsExec::Exec '"$INSTDIR\pc-library.exe" --setup holds-library "$APPDATA\Lyravale\config.json" \
        "$APPDATA\Lyravale"'
    Pop $R2
  ${EndIf}

  ; A rule exists only when "Allow phones to connect" added it; removing it asks
  ; for elevation, as adding it did.
  nsExec::ExecToStack 'netsh advfirewall firewall show rule name="${RULE}"'
  Pop $0
  Pop $1
  Push $1
  Push "${RULE}"
  Call un.HasWord
  Pop $1
  ${If} $0 == 0
  ${AndIf} $1 == 1
  ${AndIf} ${FileExists} "$INSTDIR\allow-phones.exe"
    DetailPrint "Removing the firewall rule $\"${RULE}$\""
    ExecShellWait "open" "$INSTDIR\allow-phones.exe" "/REMOVE"
  ${EndIf}

  Delete "$INSTDIR\pc-library.exe"
  Delete "$INSTDIR\allow-phones.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "${MENU}\Lyravale library.lnk"
  Delete "${MENU}\Lyravale settings.lnk"
  Delete "${MENU}\Allow phones to connect.lnk"
  Delete "${MENU}\Uninstall Lyravale.lnk"
  RMDir "${MENU}"
  Delete "${STARTUP_LINK}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${If} $RemoveData == 1
    DetailPrint "Removing the settings and data"
    ${If} $R1 == 0
      RMDir /r "$LOCALAPPDATA\Lyravale"
    ${Else}
      DetailPrint "Kept $LOCALAPPDATA\Lyravale: it holds the library folder"
    ${EndIf}
    ${If} $R2 == 0
      RMDir /r "$APPDATA\Lyravale"
    ${Else}
      Delete "$APPDATA\Lyravale\config.json"
      Delete "$APPDATA\Lyravale\config.json.new"
      RMDir "$APPDATA\Lyravale"
    ${EndIf}
  ${EndIf}
SectionEnd
