"""Where the tests find the programs: the repository's host, shipped and Windows builds, unless
HARKWIRE_HOST_BUILD, HARKWIRE_SHIPPED_BUILD or HARKWIRE_WINDOWS_BUILD name others."""

import os
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parents[3]
HOST_BUILD = Path(os.environ.get("HARKWIRE_HOST_BUILD", REPO / "build" / "host"))
SHIPPED_BUILD = Path(os.environ.get("HARKWIRE_SHIPPED_BUILD", REPO / "build" / "shipped"))
WINDOWS_BUILD = Path(os.environ.get("HARKWIRE_WINDOWS_BUILD", REPO / "build" / "windows"))
PYTHON_OUT = REPO / "build" / "python"


def built(folder: Path, name: str) -> Optional[str]:
    """The file, or None when it has not been built."""
    path = folder / name
    return str(path) if path.exists() else None
