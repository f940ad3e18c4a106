"""The Opus frame files that velcast loops as its audio: /sample-0.opus, /sample-1.opus, ...
at the root of the file system, 20 ms each.

- build_tool(folder): compiles tests/system/opus_frames.c against libopus; None when no C
  compiler or no libopus is found (the callers skip with that reason).
- RootFrames: writes the frames at / while it is held and removes them afterwards. Tests run
  in several processes at once and all share the one root, so the holders share the files:
  each holds a shared flock on a lock file, the first writes the files (each by a rename, so
  a reader never sees half a frame) and the last one out, the only one that then gets the
  lock exclusively, removes them. Arrival and departure each run under a second, exclusive
  lock, so that one never runs inside the other.
"""
import fcntl
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "opus_frames.c"
FRAME_SECONDS = 0.02
# 50 frames: one second of a 440 Hz tone, a whole number of periods, so the loop is seamless.
FRAME_COUNT = 50
TONE_HZ = 440
LOCK_PATH = Path("/run/velcast-test-frames.lock")
GUARD_PATH = Path("/run/velcast-test-frames.guard")


def frame_path(index, root="/"):
    return Path(root) / ("sample-%d.opus" % index)


def build_tool(folder):
    """Path of the built opus_frames tool, or (None, reason)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None, "no C compiler for opus_frames.c"
    tool = Path(folder) / "opus_frames"
    result = subprocess.run([compiler, "-O2", "-o", str(tool), str(SOURCE), "-lopus", "-lm"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, "opus_frames.c does not build (libopus-dev missing?): " + result.stderr
    return tool, None


def write_frames(tool, folder, count=FRAME_COUNT, tone=TONE_HZ):
    subprocess.run([str(tool), str(folder), str(count), str(tone)], check=True)


class RootFrames:
    """/sample-N.opus for N below `count` while held (see the module's text). Needs root."""

    def __init__(self, tool, count=FRAME_COUNT, tone=TONE_HZ):
        self.tool, self.count, self.tone = tool, count, tone
        self._lock = None

    def __enter__(self):
        with open(GUARD_PATH, "a+") as guard:
            fcntl.flock(guard, fcntl.LOCK_EX)
            self._lock = open(LOCK_PATH, "a+")
            fcntl.flock(self._lock, fcntl.LOCK_SH)
            if not all(frame_path(i).exists() for i in range(self.count)):
                self._write()
        return self

    def _write(self):
        with tempfile.TemporaryDirectory(dir="/") as staging:
            write_frames(self.tool, staging, self.count, self.tone)
            for i in range(self.count):
                os.replace(frame_path(i, staging), frame_path(i))

    def frames(self):
        return [frame_path(i).read_bytes() for i in range(self.count)]

    def __exit__(self, *exc):
        with open(GUARD_PATH, "a+") as guard:
            fcntl.flock(guard, fcntl.LOCK_EX)
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                pass  # another holder still streams them; the last one out removes them
            else:
                for i in range(self.count):
                    frame_path(i).unlink(missing_ok=True)
            finally:
                self._lock.close()
