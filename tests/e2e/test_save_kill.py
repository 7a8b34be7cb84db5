"""Saves survive the agent being killed at any moment: the file is the old or the new version,
its mode kept, no partly written temporary file is ever left in the user's folder, and what a
kill leaves is removed when the next agent starts. The long run (1,000 kills) is
tools/save-kill-soak.py."""
import os
import subprocess

from save_kill import kill_during_saves


def test_killed_saves_leave_the_old_or_the_new_file(agent_path, workspace, home_dir):
    outcome = kill_during_saves(agent_path, workspace, home_dir, rounds=20, seed=17)
    assert outcome.torn == []
    assert all(complete for _, _, complete in outcome.strays), outcome.strays
    assert outcome.left == []
    # The delays cover moments before, during and after the write.
    assert 0 < outcome.saved < outcome.kills


def test_a_stray_noted_by_a_killed_agent_goes_at_the_next_start(agent_path, workspace, home_dir):
    # As an agent killed between naming its temporary file and renaming it leaves things: the
    # complete file in the user's folder and its note, with no live agent holding the note.
    stray = os.path.join(workspace, ".big.txt.tmp-00112233445566ff")
    kept = os.path.join(workspace, ".notes.tmp-00112233445566ff.txt")
    for path in (stray, kept):
        with open(path, "w") as f:
            f.write("complete new version\n")
    notes = os.path.join(home_dir, ".wendloft", "saves-in-progress")
    os.makedirs(notes)
    with open(os.path.join(notes, "999999-0011223344556677"), "w") as f:
        f.write(stray)
    proc = subprocess.run([agent_path, "--stdio", "--workspace", str(workspace)],
                          input=b"", capture_output=True, env={"HOME": str(home_dir),
                                                               "PATH": "/usr/bin:/bin"},
                          timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert not os.path.exists(stray)
    assert os.path.exists(kept)
    assert os.listdir(notes) == []
    assert b"removed 1 temporary file(s) left by interrupted saves" in proc.stderr
