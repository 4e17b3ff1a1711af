"""The wheel of one platform: its programs under harkwire/bin/<platform>/ and the tag they need.

HARKWIRE_WHEEL_PLATFORM (linux-x64 or win32-x64) and HARKWIRE_WHEEL_PROGRAMS (the folder that holds
that platform's programs) are set by scripts/pack-python.sh; without them the wheel carries no
program, and callers give their own (program=).
"""

import os

from hatchling.builders.hooks.plugin.interface import BuildHookInterface

# The Linux programs are the shipped build's, for glibc 2.31 with the C++ run time linked in: the
# manylinux_2_31 policy (the test command checks them against it).
TAGS = {"linux-x64": "py3-none-manylinux_2_31_x86_64", "win32-x64": "py3-none-win_amd64"}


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
