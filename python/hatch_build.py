"""The wheel of one platform: its programs under harkwire/bin/<platform>/ and the tag they need.

HARKWIRE_WHEEL_PLATFORM (linux-x64 or win32-x64) and HARKWIRE_WHEEL_PROGRAMS (the folder that holds
that platform's programs) are set by scripts/pack-python.sh; without them the wheel carries no
program, and callers give their own (program=).
"""

import os

from hatchling.builders.hooks.plugin.interface import BuildHookInterface

# linux_x86_64, not a manylinux tag: see the README's part on the Linux wheel.
TAGS = {"linux-x64": "py3-none-linux_x86_64", "win32-x64": "py3-none-win_amd64"}


class CustomBuildHook(BuildHookInterface):  # type: ignore[misc]
    def initialize(self, version: str, build_data: dict) -> None:  # type: ignore[type-arg]
        key = os.environ.get("HARKWIRE_WHEEL_PLATFORM")
        if self.target_name != "wheel" or not key:
            return
        programs = os.environ["HARKWIRE_WHEEL_PROGRAMS"]
        build_data["pure_python"] = False
        build_data["tag"] = TAGS[key]
        for name in sorted(os.listdir(programs)):
            build_data["force_include"][os.path.join(programs, name)] = f"harkwire/bin/{key}/{name}"
