"""`make demo` runs: the demo's writes go through the runner and tell their
stories (a refusal, a removal into the archive, a batch, a nested write)."""
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_the_demo_runs_its_writes_on_the_runner():
    done = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    for line in [
        "    500 written, 504 comments stored",
        "    step 0: User     findOneAndUpdate -> u_eve",
        "    step 4: Post     insertOne        -> p_eve2",
        "    needsProbe: {\"_id\": \"p_4\"} projection {\"_id\": 1, \"createdBy\": 1}",
        "    refused: ERR_PERMISSION:无写入权限",
        "    removed and archived: ['p_4']",
        "--- posts left: ['Planning queries', 'Owner rules', 'Paging']",
    ]:
        assert line in lines
