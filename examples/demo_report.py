"""The demo's report: the summary it prints and the plot it draws, read back from the tables the
historian wrote."""
import collections
import os
import time

from demo_sections import EPISODES_PER_CYCLE, MODELS, gains_of, model_names, section
from demo_supervisor import writing


def summarise(results, jobs, outdir, check):
    section("summary")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    import pyarrow.parquet as pq

    check()
    steps = pq.read_table(results["step_table"])
    cycles = pq.read_table(results["cycle_table"]).to_pylist()
    cycle_rows = [row for row in cycles if not row["is_metadata"]]
    # The models each cycle's steps ran with, read from the step table's actions.
    answered = collections.defaultdict(list)
    for row in steps.select(["skill_name", "episode_id", "position", "target", "a_0"]).to_pylist():
        cycle = int(row["episode_id"].rsplit("-ep", 1)[1]) // EPISODES_PER_CYCLE + 1
        answered[row["skill_name"], cycle].append((row["position"], row["target"], row["a_0"]))
    ran = {key: model_names(gains_of(rows)) for key, rows in answered.items()}
    check()
    plot = os.path.join(outdir, "mean_reward_per_cycle.png")
    fig, ax = plt.subplots(figsize=(6, 3.5))
    for skill in sorted({row["skill_name"] for row in cycle_rows}):
        rows = [row for row in cycle_rows if row["skill_name"] == skill]
        x, y = [row["cycle_index"] for row in rows], [row["average_reward"] for row in rows]
        ax.plot(x, y, marker="o", label=skill)
        for cycle, reward in zip(x, y):
            ax.annotate(ran.get((skill, cycle), "no steps"), (cycle, reward), textcoords="offset points",
                        xytext=(0, 6), ha="center", fontsize=7)
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("cycle")
    ax.set_ylabel("mean reward")
    ax.legend()
    fig.tight_layout()
    with writing(plot):
        fig.savefig(plot)
    plt.close(fig)
    check()
    print(f"  steps answered by the agent node: {results['steps']}")
    print(f"  step table: {steps.num_rows} rows x {steps.num_columns} columns  -> {results['step_table']}")
    per_scenario = collections.Counter(steps.column("scenario").to_pylist())
    times = steps.column("timestamp").to_pylist()
    print(f"    rows per scenario: {dict(sorted(per_scenario.items()))}; steps taken from "
          f"{time.strftime('%H:%M:%S', time.localtime(min(times)))} to "
          f"{time.strftime('%H:%M:%S', time.localtime(max(times)))}")
    print("    models the steps ran with, per cycle: " + "; ".join(
        f"{skill} " + ", ".join(ran[key] for key in sorted(ran) if key[0] == skill) for skill in MODELS))
    print(f"  cycle summary: {len(cycles)} rows ({len(cycle_rows)} cycles)  -> {results['cycle_table']}")
    kinds = ", ".join(sorted({path.rsplit("/", 1)[-1] for path in jobs.paths()}))
    print(f"  job-service callbacks received: {len(jobs.requests)} ({kinds})")
    print(f"  orchestration document: {results['orchestration']}")
    print(f"  offline bundle: {results['bundle']}")
    print(f"  plugin archive served and loaded: {results['plugin']}")
    print(f"  plot of the mean reward per cycle, each point named by its model: {plot}")

