import sys

from korvantis_cli.command import main

sys.exit(main())
