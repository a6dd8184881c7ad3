import json
import subprocess
from pathlib import Path

import pytest

import velmora_py

ORACLE_DIR = Path(__file__).parent / "oracle"


@pytest.fixture
def reg():
    return velmora_py.Registry()


@pytest.fixture(scope="session")
def oracle():
    """evaluate(collections, commands) -> one result per command document, from mingo.

    Commands are find/findOne/countDocuments/aggregate documents; $lookup
    stages read the other collections by name. A failed command answers
    {"error": message}.
    """
    if not (ORACLE_DIR / "node_modules" / "mingo").is_dir():
        pytest.fail("the mingo oracle is not installed: run `make oracle` (make test does it)")

    def evaluate(collections, commands):
        request = json.dumps({"collections": collections, "commands": commands})
        done = subprocess.run(
            ["node", str(ORACLE_DIR / "run.mjs")],
            input=request, capture_output=True, text=True, timeout=120, check=False,
        )
        if done.returncode != 0:
            pytest.fail(f"oracle failed: {done.stderr}")
        return json.loads(done.stdout)

    return evaluate
