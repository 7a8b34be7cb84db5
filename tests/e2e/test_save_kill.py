"""Saves survive the agent being killed at any moment: the file is the old or the new version,
its mode kept, and no partly written temporary file is ever left in the user's folder. The long
run (1,000 kills) is tools/save-kill-soak.py."""
from save_kill import kill_during_saves


def test_killed_saves_leave_the_old_or_the_new_file(agent_path, workspace, home_dir):
    outcome = kill_during_saves(agent_path, workspace, home_dir, rounds=20, seed=17)
    assert outcome.torn == []
    assert all(complete for _, _, complete in outcome.strays), outcome.strays
    # The delays cover moments before, during and after the write.
    assert 0 < outcome.saved < outcome.kills
