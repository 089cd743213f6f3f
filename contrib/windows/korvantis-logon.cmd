@echo off
rem korvantis at logon, run by a scheduled task: the seller's Chrome with its
rem debugging port first, then a cycle every 30 minutes, the output of both
rem appended to %LOCALAPPDATA%\korvantis\korvantis.log. Change the workbook,
rem the interval and the port below; README.md gives the schtasks line.
set PYTHONIOENCODING=utf-8
if not exist "%LOCALAPPDATA%\korvantis" mkdir "%LOCALAPPDATA%\korvantis"
korvantis chrome --port 9222 >> "%LOCALAPPDATA%\korvantis\korvantis.log" 2>&1
if errorlevel 1 exit /b %errorlevel%
korvantis run "%USERPROFILE%\Documents\korvantis\price.xlsx" --every 30 --port 9222 --keep-going >> "%LOCALAPPDATA%\korvantis\korvantis.log" 2>&1
