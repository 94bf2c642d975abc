"""Step messages for the historian tests."""
from orvia_core.networking.event_base import EventMessage


def message(data, timestamp=12.5):
    return EventMessage(message_id="1-0", timestamp=timestamp, data=data)


def step(obs=(0.1, 0.2, 0.3), action=(1.0, 2.0), **top):
    """A step in the agent node's reply form: simulator sensors and the agent's result."""
    data = {
        "sim_data": {"result": {"sim_sensors": list(obs)}, "sim_id": "sim-1"},
        "skill_data": {"result": {"action": list(action), "teacher_reward": 1.0}, "episode_id": "ep-1"},
        "step_number": top.pop("step_number", 0),
    }
    data.update(top)
    return data
