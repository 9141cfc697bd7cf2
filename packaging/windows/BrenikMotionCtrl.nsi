; The Windows installer: both DLLs, each in its own folder (x64\ and x86\),
; each registered by the regsvr32 of its own bitness (on 32-bit Windows only
; the 32-bit one), the class reference and examples beside them, an entry
; under Add/Remove Programs and an uninstaller that takes away exactly what
; the installer made. /S installs silently; /CURRENTUSER installs for the
; current user only (no administrator rights: registration with
; regsvr32 /n /i:user, files under the user's own programs folder).
;
; makensis -DVERSION=1.0.0.1 -DDLL64=... -DDLL32=... -DREFERENCE=... -DEXAMPLES=<folder>
;   -DEXAMPLES_DELETE=<its Delete lines> -DOUTFILE=... this file (packaging/windows/installer.cmake)
Unicode true
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include nsDialogs.nsh

!ifndef VERSION | DLL64 | DLL32 | REFERENCE | EXAMPLES | EXAMPLES_DELETE | OUTFILE
  !error "VERSION, DLL64, DLL32, REFERENCE, EXAMPLES, EXAMPLES_DELETE and OUTFILE must be defined"
!endif

!define PRODUCT "BrenikMotionCtrl"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel highest
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "the ${PRODUCT} developers"

Var PerUser       ; 1: for the current user only
Var Regsvr64      ; the 64-bit regsvr32, empty on 32-bit Windows
Var Regsvr32
Var RadioAll
Var RadioUser

Page custom ModePage ModePageLeave
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Where each bitness's regsvr32 lies, seen from this 32-bit installer: the
; 64-bit one behind the file-system redirection (Sysnative), the 32-bit one
; in SysWOW64; on 32-bit Windows there is only the system folder's.
!macro FindRegsvr
  ${If} ${RunningX64}
    StrCpy $Regsvr64 "$WINDIR\Sysnative\regsvr32.exe"
    StrCpy $Regsvr32 "$WINDIR\SysWOW64\regsvr32.exe"
  ${Else}
    StrCpy $Regsvr64 ""
    StrCpy $Regsvr32 "$SYSDIR\regsvr32.exe"
  ${EndIf}
!macroend

!macro UseMode
  ${If} $PerUser == 1
    SetShellVarContext current
  ${Else}
    SetShellVarContext all
  ${EndIf}
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!macroend

Function .onInit
  StrCpy $PerUser 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R1
  ${IfNot} ${Errors}
    StrCpy $PerUser 1
  ${EndIf}
  !insertmacro FindRegsvr
  Call DefaultFolder
FunctionEnd

Function DefaultFolder
  !insertmacro UseMode
  ; An earlier installation in this mode is upgraded where it is.
  ${If} $PerUser == 1
    ReadRegStr $R0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${Else}
    ReadRegStr $R0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $R0 != ""
    StrCpy $INSTDIR $R0
  ${ElseIf} $PerUser == 1
    StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
  ${ElseIf} ${RunningX64}
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
  ${Else}
    StrCpy $INSTDIR "$PROGRAMFILES\${PRODUCT}"
  ${EndIf}
FunctionEnd

Function ModePage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Install ${PRODUCT} ${VERSION} for:"
  Pop $0
  ${NSD_CreateRadioButton} 10u 30u 100% 12u "everyone on this computer (needs administrator rights)"
  Pop $RadioAll
  ${NSD_CreateRadioButton} 10u 46u 100% 12u "this user only"
  Pop $RadioUser
  ${If} $PerUser == 1
    ${NSD_Check} $RadioUser
  ${Else}
    ${NSD_Check} $RadioAll
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $RadioUser $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $PerUser 1
  ${Else}
    StrCpy $PerUser 0
  ${EndIf}
  Call DefaultFolder
FunctionEnd

; Register $1 (a DLL) with regsvr32 $0, for the user only when installed so.
Function Register
  ${If} $PerUser == 1
    ExecWait '"$0" /s /n /i:user "$1"' $2
  ${Else}
    ExecWait '"$0" /s "$1"' $2
  ${EndIf}
  ${If} $2 != 0
    DetailPrint "regsvr32 could not register $1 (exit status $2)"
    SetErrorLevel 3
    Abort "regsvr32 could not register $1"
  ${EndIf}
FunctionEnd

Function un.Unregister
  IfFileExists "$1" 0 done
  ${If} $PerUser == 1
    ExecWait '"$0" /s /u /n /i:user "$1"' $2
  ${Else}
    ExecWait '"$0" /s /u "$1"' $2
  ${EndIf}
  done:
FunctionEnd

Section "Install"
  !insertmacro UseMode
  ; An earlier installation somewhere else goes first, by its own uninstaller.
  ${If} $PerUser == 1
    ReadRegStr $R0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${Else}
    ReadRegStr $R0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $R0 != ""
  ${AndIf} $R0 != $INSTDIR
  ${AndIf} ${FileExists} "$R0\uninstall.exe"
    DetailPrint "Removing the earlier installation in $R0"
    ExecWait '"$R0\uninstall.exe" /S _?=$R0'
    Delete "$R0\uninstall.exe"
    RMDir "$R0"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=BrenikMotionCtrl-reference.html" "${REFERENCE}"
  SetOutPath "$INSTDIR\examples"
  File "${EXAMPLES}\*.*"
  SetOutPath "$INSTDIR\x86"
  File "${DLL32}"
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "${DLL64}"
  ${EndIf}
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  StrCpy $0 $Regsvr32
  StrCpy $1 "$INSTDIR\x86\BrenikMotionCtrl.dll"
  Call Register
  ${If} ${RunningX64}
    StrCpy $0 $Regsvr64
    StrCpy $1 "$INSTDIR\x64\BrenikMotionCtrl.dll"
    Call Register
  ${EndIf}

  ${GetSize} "$INSTDIR" "/S=0K" $R2 $R3 $R4
  ${If} $PerUser == 1
    WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
    WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "the ${PRODUCT} developers"
    WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /CURRENTUSER'
    WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /CURRENTUSER /S'
    WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
    WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $R2
  ${Else}
    WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
    WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "the ${PRODUCT} developers"
    WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $R2
  ${EndIf}
SectionEnd

Function un.onInit
  StrCpy $PerUser 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R1
  ${IfNot} ${Errors}
    StrCpy $PerUser 1
  ${EndIf}
  !insertmacro FindRegsvr
FunctionEnd

Section "Uninstall"
  !insertmacro UseMode
  StrCpy $0 $Regsvr32
  StrCpy $1 "$INSTDIR\x86\BrenikMotionCtrl.dll"
  Call un.Unregister
  ${If} ${RunningX64}
    StrCpy $0 $Regsvr64
    StrCpy $1 "$INSTDIR\x64\BrenikMotionCtrl.dll"
    Call un.Unregister
  ${EndIf}
  ; Only the files the installer put there: a host's own files stay, and
  ; with them the folders that hold them.
  Delete "$INSTDIR\x64\BrenikMotionCtrl.dll"
  Delete "$INSTDIR\x86\BrenikMotionCtrl.dll"
  Delete "$INSTDIR\BrenikMotionCtrl-reference.html"
  !include "${EXAMPLES_DELETE}"
  RMDir "$INSTDIR\x64"
  RMDir "$INSTDIR\x86"
  RMDir "$INSTDIR\examples"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} $PerUser == 1
    DeleteRegKey HKCU "${UNINST_KEY}"
    ; A user's first installation made these; they go when nothing else is in them.
    DeleteRegKey /ifempty HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall"
    RMDir "$LOCALAPPDATA\Programs"
  ${Else}
    DeleteRegKey HKLM "${UNINST_KEY}"
  ${EndIf}
SectionEnd
