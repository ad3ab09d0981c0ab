@ECHO OFF
REM Walks a list to its end with pickline, the way a user's batch file does,
REM and writes what it was handed, one entry a line, to the output file.
REM Usage: walk.bat LIST OUTPUT
REM Every name stands in quotes, so that a name's spaces, ampersands,
REM carets and brackets stay part of it; the entry reaches ECHO through a
REM FOR variable, which cmd does not parse again.
SET "PATHFILE=WALK_DIR.TXT"
SET "NAMEFILE=WALK_NAME.TXT"
IF EXIST "%~2" DEL "%~2"
:NEXT
pickline.exe "%~1"
IF ERRORLEVEL 101 GOTO FAILED
IF ERRORLEVEL 100 GOTO NOVARS
IF ERRORLEVEL 2 GOTO INVALID
IF ERRORLEVEL 1 GOTO DONE
REM SET /P leaves a variable as it was when it reads an empty line.
SET "SONGDIR="
SET "SONGNAME="
SET /P "SONGDIR=" <"%PATHFILE%"
SET /P "SONGNAME=" <"%NAMEFILE%"
FOR %%S IN ("%SONGDIR%\%SONGNAME%") DO >>"%~2" ECHO %%~S
GOTO NEXT
:INVALID
>>"%~2" ECHO invalid line
GOTO NEXT
:FAILED
>>"%~2" ECHO file failure
EXIT /B 3
:NOVARS
>>"%~2" ECHO variables not set
EXIT /B 4
:DONE
>>"%~2" ECHO list is empty
EXIT /B 0
