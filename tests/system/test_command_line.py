"""Both programs' command lines: help, an undefined option, and the parameter file."""
import pytest

PROGRAMS = {
    "velcast": [("-k,--insecure", "Disable TLS verification"),
                ("-v,--verbose", "Enable debug logs")],
    "yovapp": [("-v,--verbose", "Enable debug logs")],
}


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_help_lists_the_flags_and_reads_no_parameter_file(name, run, params):
    # A malformed parameter file would be reported if it were read.
    bad, _ = params(text="{ not json")
    program = run(name, ["-h"], bad)
    assert program.wait() == 0
    out = program.stdout
    assert out.startswith("Allowed options")
    assert "-h,--help" in out and "Print this help message and exit" in out
    for flag, text in PROGRAMS[name]:
        assert flag in out and text in out
    if name == "yovapp":
        assert "--insecure" not in out
    assert program.stderr == ""


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_an_undefined_option_is_refused(name, run, params):
    bad, _ = params(text="{ not json")
    program = run(name, ["--no-such-option"], bad)
    code = program.wait()
    assert code != 0
    assert "--no-such-option" in program.stderr
    assert "[FALLBACK]" not in program.stderr  # nothing was logged: no parameters read
    assert program.stdout == ""


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_a_malformed_parameter_file_is_reported_with_its_name(name, run, params):
    bad, _ = params(text='{"logLevel": 2,\n "server": }')
    program = run(name, [], bad)
    program.wait_for(r"\[FALLBACK\].*%s" % str(bad).replace(".", r"\."))
    program.stop()
