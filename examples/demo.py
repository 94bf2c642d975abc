"""The whole system on one machine.

Starts its own redis-server on a free loopback port, a small job service and a file server on
loopback, and runs:
  - the container image references the nodes would run (images);
  - an example plugin packaged into an archive, served over HTTP, fetched and loaded (kitloader);
  - an orchestration built from a member tree, initialised, written as its document, loaded back,
    and exported as an offline bundle (orchestration);
  - a training run: an agent node (Stepgate) answering two simulators, the trainer publishing the
    observation schema, model files and training results, a switch to a second agent, and a historian
    (Rowkeeper) writing the step table and the cycle summary, calling back the job service and
    compacting its files at shutdown.
Prints a summary and writes a plot of the mean reward per cycle in the output folder; the tables are in
its folder `historian`.

    python examples/demo.py [output-folder]      (default: ./demo_output)

The output folder must be new, empty, or one an earlier run wrote; a run removes only what an earlier
run made there, once its servers have started, and holds the folder while it runs (a second run into it
is refused).  Ctrl-C, SIGTERM, SIGHUP and the other signals that end a program stop the demo in order (its
tables complete, its servers stopped, its temporary folders removed; exit code 128 + the signal's number,
130 for Ctrl-C); a second one stops it at once.  A signal ignored when it starts (SIGHUP under `nohup`)
stays ignored.  A write that fails for want of space or permission stops it the same way, with one
line naming the cause and the path (exit code 1).  An output that can no longer be written (`| head`, a
closed or full one) ends it the same way, quietly.  Its parts lie beside it: demo_supervisor.py (how it
runs and ends), demo_folder.py (the output folder), demo_sections.py and demo_report.py.
"""
# Only what the stop signals' handling needs comes before it, so that a signal during the imports that
# follow is handled as any other.
import os
import sys

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from demo_supervisor import Stops

if __name__ == "__main__":
    STOPS = Stops().install()

import argparse
import contextlib
import functools
import shutil
import tempfile
import time

from demo_folder import MARKER, UsageError, prepare_output
from demo_supervisor import (OUTPUT_GONE_EXIT, T0, OutputGone, TemporaryFolder, WriteFailed,
                             run_loop, say, watch_failures)


async def run(outdir, workdir, redis_url, jobs, files, served_dir, closers, check):
    from demo_report import summarise
    from demo_sections import demo_images, demo_orchestration, demo_plugin, demo_training

    results = demo_images(check)
    results.update(await demo_plugin(workdir, served_dir, files, check))
    results.update(await demo_orchestration(outdir, served_dir, files, check))
    results.update(await demo_training(redis_url, jobs, outdir, os.path.join(workdir, "models"),
                                       results["scenarios"], closers, check))
    # On the loop too: a stop while it draws is handled as one during the run.
    summarise(results, jobs, outdir, check)
    return results


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="demo.py", description="Runs the whole system on one machine and plots the mean reward per cycle.",
        epilog=f"The folder must be new, empty, or one an earlier run wrote (it holds {MARKER}); a run "
               "removes only what an earlier run made there, and holds the folder while it runs.  Ctrl-C, "
               "SIGTERM, SIGHUP and the other signals that end a program stop the demo in order and its "
               "servers (exit code 128 + the signal's number); a second one stops it at once.")
    parser.add_argument("output", nargs="?", default="demo_output",
                        help="folder for the plot, the documents and (in historian/) the tables "
                             "(default: ./demo_output)")
    return parser.parse_args(argv)


def main(argv, stops):
    from demo_sections import FileServer

    from orvia_core._testing.job_service import JobService
    from orvia_core._testing.redis_server import RedisServer, ServerFailed, ServerMissing

    outdir = None
    try:
        args = parse_args(argv)
        outdir = os.path.abspath(args.output)
        os.environ.setdefault("ORVIA_RUN_ID", "demo-run")
        resources = contextlib.ExitStack()
        try:
            # Every temporary folder of the run, the libraries' too, lies in one folder of its own, which
            # goes however the run ends.
            with stops.exiting:
                temporary = TemporaryFolder()
                workdir = temporary.path
                stops.at_exit.append(functools.partial(shutil.rmtree, workdir, ignore_errors=True))
            resources.callback(temporary.removed)
            resources.callback(shutil.rmtree, workdir, ignore_errors=True)
            resources.callback(setattr, tempfile, "tempdir", tempfile.tempdir)
            tempfile.tempdir = os.path.join(workdir, "tmp")
            os.mkdir(tempfile.tempdir)
            server = RedisServer()
            stops.at_exit.append(server.kill)
            resources.callback(server.stop)  # also when its start is cut short
            try:
                server.start()
            except (ServerMissing, ServerFailed) as exc:
                raise UsageError(f"{exc}; nothing was changed") from None
            jobs = resources.enter_context(JobService())
            served_dir = os.path.join(workdir, "served")
            os.makedirs(served_dir)
            files = resources.enter_context(FileServer(served_dir))
            # Only once all the run needs is there does it clear the output folder of an earlier run's
            # results; held (its lock) until the process ends.
            outdir, _ = prepare_output(args.output)
            watch_failures(stops, outdir)
            run_loop(functools.partial(run, outdir, workdir, server.url, jobs, files, served_dir,
                                       check=stops.check), stops)
        finally:
            stops.closing()
            resources.close()
        if not stops.stopping:
            print(f"\ndemo finished in {time.monotonic() - T0:.1f}s")
    except UsageError as exc:
        say(f"demo.py: {exc}\n")
        return 2
    except OutputGone:
        # Its reader went, or it was closed or full from the start: the run stopped in order above.
        stops.done()
        return OUTPUT_GONE_EXIT
    except OSError as exc:
        failure = WriteFailed.of(exc, outdir)
        if failure is None:
            raise
        stops.done()
        say(f"demo.py: {failure}\n")
        return 1
    # Only the interpreter's exit is left: a signal now changes nothing.
    stops.done()
    if stops.stopping:
        line, code = stops.ending()
        say(line)
        return code
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:], STOPS))
