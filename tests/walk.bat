@ECHO OFF
REM Walks a list to its end with pickline, the way a user's batch file does:
REM each entry goes to the player named as the third argument, if any, and
REM is appended to the record file, which keeps what was played across
REM restarts.
REM Usage: walk.bat LIST RECORD [PLAYER]
REM Ends with 0 when every entry was played, 2 when entries were skipped
REM (each is named in the record), and pickline's 100 or 101 when it
REM stopped the walk.
SETLOCAL DISABLEDELAYEDEXPANSION
SET "PATHFILE=WALK_DIR.TXT"
SET "NAMEFILE=WALK_NAME.TXT"
SET SKIPPED=0
:NEXT
pickline.exe "%~1"
IF ERRORLEVEL 101 GOTO FAILED
IF ERRORLEVEL 100 GOTO NOVARS
IF ERRORLEVEL 2 GOTO INVALID
IF ERRORLEVEL 1 GOTO DONE
REM The entry reaches the player through FOR variables only, which cmd
REM never parses again: a % ! ^ & ( or ) in it stays as it is. FOR /F
REM reads the result files whole, UTF-16 ones too.
SET "ENTRY="
FOR /F "usebackq eol=| delims=" %%D IN ("%PATHFILE%") DO (
  FOR /F "usebackq eol=| delims=" %%N IN ("%NAMEFILE%") DO (
    SET ENTRY=1
    REM IF EXIST takes a ? or * as a wildcard: DIR writes ? for a
    REM character that its code page cannot hold, and no file name holds one.
    SET "FOUND="
    FOR /F "usebackq eol=| delims=?*" %%W IN ("%NAMEFILE%") DO (
      IF "%%W"=="%%N" IF EXIST "%%D\%%N" SET FOUND=1
    )
    IF DEFINED FOUND (
      >>"%~2" ECHO %%D\%%N
      IF NOT "%~3"=="" "%~3" "%%D\%%N"
    ) ELSE (
      >>"%~2" ECHO skipped, no such file: %%D\%%N
      SET /A SKIPPED+=1
    )
  )
)
IF NOT DEFINED ENTRY (
  >>"%~2" ECHO skipped, an entry without a folder or a file name
  SET /A SKIPPED+=1
)
GOTO NEXT
:INVALID
>>"%~2" ECHO invalid line
GOTO NEXT
:FAILED
>>"%~2" ECHO file failure
EXIT /B 101
:NOVARS
>>"%~2" ECHO variables not set
EXIT /B 100
:DONE
>>"%~2" ECHO list is empty
IF %SKIPPED% GTR 0 (
  >>"%~2" ECHO entries skipped: %SKIPPED%
  EXIT /B 2
)
EXIT /B 0
