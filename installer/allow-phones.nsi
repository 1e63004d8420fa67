; "Allow phones to connect": adds the Windows Firewall rule that lets phones and
; other computers on private networks reach pc-library.exe beside it, and says what
; it did. Windows asks for elevation when it starts (and only then: the installer
; itself never does). With /REMOVE it deletes the rule without a word, for the
; uninstaller.
;   makensis -DOUTFILE=allow-phones.exe -DICON=pc-library.ico allow-phones.nsi
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
SilentInstall silent

!include LogicLib.nsh
!include FileFunc.nsh

!define RULE "Lyravale library server"

Name "Allow phones to connect"
Caption "Lyravale: allow phones to connect"
OutFile "${OUTFILE}"
Icon "${ICON}"

Section
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVE" $R1
  ${IfNot} ${Errors}
    nsExec::Exec 'netsh advfirewall firewall delete rule name="${RULE}"'
    Pop $0
    Return
  ${EndIf}
  ; One rule, however often this runs: an earlier one goes first.
  nsExec::Exec 'netsh advfirewall firewall delete rule name="${RULE}"'
  Pop $0
  nsExec::ExecToStack 'netsh advfirewall firewall add rule name="${RULE}" dir=in action=allow \
      program="$EXEDIR\pc-library.exe" profile=private enable=yes'
  Pop $0
  Pop $1
  ${If} $0 == 0
    MessageBox MB_ICONINFORMATION|MB_OK "Windows Firewall now lets phones and other computers on private \
        networks connect to the Lyravale library server:$\r$\n$\r$\nthe rule $\"${RULE}$\" allows \
        $EXEDIR\pc-library.exe.$\r$\n$\r$\nFor this to work, the setting $\"Let phones and other computers on my \
        home network connect$\" must be on (in the settings file: $\"listen$\": $\"0.0.0.0:4535$\"), and your home \
        network must be set to Private in the Windows settings. Apps then connect to \
        http://<this computer's address>:4535; the command ipconfig shows the address."
  ${Else}
    MessageBox MB_ICONSTOP|MB_OK "The firewall rule could not be added. Windows said:$\r$\n$\r$\n$1"
    SetErrorLevel 1
  ${EndIf}
SectionEnd
