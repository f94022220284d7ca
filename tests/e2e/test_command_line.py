"""The command line: option parsing on both sides of the command word,
dispatch with aliases, the printed texts and the exit statuses."""
import os

import pytest

from conftest import REPO

DESCRIPTION_START = "DESCRIPTION"


def read(name):
    with open(os.path.join(REPO, name), encoding="utf-8") as f:
        return f.read().rstrip("\n")


@pytest.mark.parametrize("args", [[], ["-h"], ["-help"], ["nonsense"], ["-debug=false"], ["START"]])
def test_no_or_unknown_command_prints_description(run_quorvel, args):
    result = run_quorvel(*args)
    assert result.returncode == 0
    assert result.stdout == read("server/cli/texts/description.txt") + "\n"


@pytest.mark.parametrize("word", ["help", "documentation"])
def test_help_prints_description_then_options(run_quorvel, word):
    result = run_quorvel(word)
    assert result.returncode == 0
    expected = read("server/cli/texts/description.txt") + "\n" + read("server/cli/texts/options.txt") + "\n"
    assert result.stdout == expected


@pytest.mark.parametrize("word,text", [
    ("license", "LICENSE"),
    ("acknowledgments", "server/cli/texts/acknowledgments.txt"),
    ("acknowledgements", "server/cli/texts/acknowledgments.txt"),
])
def test_fixed_texts(run_quorvel, word, text):
    result = run_quorvel(word)
    assert result.returncode == 0
    assert result.stdout == read(text) + "\n"


def test_option_error_before_command_word_shows_option_list(run_quorvel):
    result = run_quorvel("-count", "x", "createdevice")
    assert result.returncode == 2
    assert 'invalid value "x" for flag -count' in result.stderr
    assert "-count int" in result.stderr  # the generated list of options
    assert result.stdout == ""


def test_option_error_after_command_word_shows_description(run_quorvel):
    result = run_quorvel("createdevice", "-nonsense")
    assert result.returncode == 2
    assert "flag provided but not defined: -nonsense" in result.stderr
    assert result.stdout == read("server/cli/texts/description.txt") + "\n"


def test_options_work_on_both_sides_of_the_command_word(run_quorvel):
    # Both forms parse cleanly and reach the help command.
    assert run_quorvel("-port", "9000", "help", "-host", "h").returncode == 0
    assert run_quorvel("help", "-debug=false", "-p", "1").returncode == 0
