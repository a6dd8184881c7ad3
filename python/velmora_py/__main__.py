"""python -m velmora_py explain ...: see velmora_py.explain."""

import sys

from velmora_py.explain import main

sys.exit(main())
