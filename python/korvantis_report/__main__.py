import sys

from korvantis_report.command import main

sys.exit(main())
