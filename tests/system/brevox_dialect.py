"""The link daemon's MAVLink dialect for pymavlink test peers.

load() generates a pymavlink dialect module from brevox.xml (the common message set plus
the five custom messages) with mavgen into a temporary folder, imports it and patches the
crc_extra of the three messages the daemon sends to their fixed wire values, which are not
the ones mavgen derives from the names. The module is also registered as
pymavlink.dialects.v20.brevox, so that mavutil.mavlink_connection(..., dialect="brevox")
finds it once MAVLINK20 is set in the environment.

    from brevox_dialect import load
    brevox = load()
    mav = brevox.MAVLink(None, srcSystem=255, srcComponent=190)
    frame = mav.brevox_yov_auth_response_encode(0).pack(mav)

Run as a script it prints the crc_extra of the five messages.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
XML = HERE / "brevox.xml"

# Wire values of the messages the daemon sends (common/brevox_messages.h).
FIXED_CRC_EXTRA = {
    "BREVOX_HEARTBEAT": 136,
    "BREVOX_BIND": 28,
    "BREVOX_YOV_AUTH_REQUEST": 18,
}

_module = None


def _find_pymavlink():
    """Makes pymavlink importable: as installed, or unpacked in a build tree."""
    try:
        import pymavlink  # noqa: F401
        return
    except ImportError:
        pass
    root = HERE.parents[1]
    candidates = [os.environ.get("PYMAVLINK_PATH", "")]
    for build in (os.environ.get("YOVAPP_BUILD", ""), str(root / "build")):
        if build:
            candidates.append(str(Path(build) / "mavlink" / "pymavlink" / "usr" / "lib" /
                                  "python3" / "dist-packages"))
    for path in candidates:
        if path and (Path(path) / "pymavlink").is_dir():
            sys.path.insert(0, path)
            return
    raise ImportError("pymavlink not found: set PYMAVLINK_PATH to the folder holding it")


def _generate(folder):
    """Runs mavgen (Python 3, MAVLink 2) on brevox.xml; returns the module's path."""
    import pymavlink

    definitions = Path(pymavlink.__file__).parent / "dialects" / "v20"
    for name in ("common.xml", "standard.xml", "minimal.xml"):
        shutil.copy(definitions / name, folder / name)
    shutil.copy(XML, folder / "brevox.xml")
    output = folder / "brevox"
    # A process of its own: mavgen's output depends on the hash seed, read at start-up.
    env = dict(os.environ, PYTHONHASHSEED="0",
               PYTHONPATH=os.pathsep.join([str(Path(pymavlink.__file__).parents[1])] +
                                          [p for p in [os.environ.get("PYTHONPATH")] if p]))
    code = ("import sys\n"
            "from pymavlink.generator import mavgen\n"
            "opts = mavgen.Opts(sys.argv[1], wire_protocol='2.0', language='Python3',\n"
            "                   validate=False)\n"
            "sys.exit(0 if mavgen.mavgen(opts, [sys.argv[2]]) else 1)\n")
    result = subprocess.run([sys.executable, "-c", code, str(output), str(folder / "brevox.xml")],
                            env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("mavgen failed on %s:\n%s%s" % (XML, result.stdout, result.stderr))
    return output.with_suffix(".py")


def load():
    """The patched dialect module (generated once per process)."""
    global _module
    if _module is not None:
        return _module
    _find_pymavlink()
    folder = Path(tempfile.mkdtemp(prefix="brevox-dialect-"))
    try:
        path = _generate(folder)
        spec = importlib.util.spec_from_file_location("pymavlink.dialects.v20.brevox", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for name, crc_extra in FIXED_CRC_EXTRA.items():
        msgid = getattr(module, "MAVLINK_MSG_ID_" + name)
        module.mavlink_map[msgid].crc_extra = crc_extra
    import pymavlink.dialects.v20 as v20
    sys.modules["pymavlink.dialects.v20.brevox"] = module
    v20.brevox = module
    _module = module
    return module


if __name__ == "__main__":
    brevox = load()
    for name in ("BREVOX_HEARTBEAT", "BREVOX_BIND", "BREVOX_GS_HP", "BREVOX_YOV_AUTH_REQUEST",
                 "BREVOX_YOV_AUTH_RESPONSE"):
        msgid = getattr(brevox, "MAVLINK_MSG_ID_" + name)
        print("%-26s %6d crc_extra %3d" % (name, msgid, brevox.mavlink_map[msgid].crc_extra))
