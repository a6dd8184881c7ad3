"""The shipped stubs are what nanobind's generator makes of the module as
built: a method added or changed without `make stubs` fails here."""
import subprocess
import sys
from pathlib import Path

import velmora_py

SHIPPED = Path(__file__).resolve().parents[2] / "python" / "velmora_py" / "_core.pyi"


def test_stubs_match_the_module(tmp_path):
    fresh = tmp_path / "_core.pyi"
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "velmora_py._core", "-o", str(fresh)],
                   check=True)
    assert fresh.read_text(encoding="utf-8") == SHIPPED.read_text(encoding="utf-8"), "run `make stubs`"


def test_the_package_ships_its_types():
    installed = Path(velmora_py.__file__).parent
    assert (installed / "py.typed").is_file()
    assert (installed / "_core.pyi").read_text(encoding="utf-8") == SHIPPED.read_text(encoding="utf-8")
