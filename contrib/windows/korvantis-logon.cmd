@echo off
rem korvantis at logon, run by a scheduled task: the seller's Chrome with its
rem debugging port first, then a cycle every 30 minutes, the output of both
rem appended to %LOCALAPPDATA%\korvantis\korvantis.log. Change the workbook,
rem the interval and the port below; README.md gives the schtasks line.
rem A scheduled task never sees what a shell set: the settings go on the
rem command line as options (korvantis run --help lists them). With alerts
rem and a heartbeat, the korvantis run line gets, with your own addresses:
rem   --notify ntfys://ntfy.sh/my-korvantis-alerts --heartbeat https://hc-ping.com/your-check-uuid
rem What may work next time (exit code 4: a failed cycle; 1: the browser did
rem not come up) is started again after a pause; an end (0), a refusal that
rem would come again (2, 3), Ctrl+C and SIGTERM (130, 143) end the script.
set PYTHONIOENCODING=utf-8
if not defined KORVANTIS_RESTART_PAUSE set KORVANTIS_RESTART_PAUSE=60
if not exist "%LOCALAPPDATA%\korvantis" mkdir "%LOCALAPPDATA%\korvantis"
:start
korvantis chrome --port 9222 >> "%LOCALAPPDATA%\korvantis\korvantis.log" 2>&1
if errorlevel 2 exit /b %errorlevel%
if errorlevel 1 goto again
korvantis run "%USERPROFILE%\Documents\korvantis\price.xlsx" --every 30 --port 9222 --keep-going >> "%LOCALAPPDATA%\korvantis\korvantis.log" 2>&1
if errorlevel 5 exit /b %errorlevel%
if not errorlevel 4 exit /b %errorlevel%
:again
echo korvantis: starting again in %KORVANTIS_RESTART_PAUSE% s >> "%LOCALAPPDATA%\korvantis\korvantis.log"
ping -n %KORVANTIS_RESTART_PAUSE% 127.0.0.1 > nul
goto start
