"""The `quor` command: look at and steer a running quor engine.

    quor [--dir DIR] [--json] [--utc] COMMAND [NAME] [-n N]

Exit codes: 0 success, 1 error reply, 2 usage error, 3 no engine running,
4 token unreadable, 5 connection closed without a reply.

Each command is one `Command` in COMMANDS: how it calls the engine and how
its answer is printed. Output speaks the module's vocabulary (lower-case
states, instants with "+00:00"), --json included.
"""
from __future__ import annotations

import argparse
import datetime
import json
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from quorctl import Control, ControlError, module_vocabulary
from quorctl import metrics

USAGE_EXIT = 2


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    """Raises UsageError instead of exiting, so that the engine checks can
    come first."""

    def error(self, message: str) -> Any:
        raise UsageError(f"{self.prog}: error: {message}")


# ---- time and text ----

def parse_instant(text: str | None) -> datetime.datetime | None:
    if text is None:
        return None
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def show_time(t: datetime.datetime | None, utc: bool) -> str:
    if t is None:
        return "-"
    if utc:
        return t.astimezone(datetime.timezone.utc).strftime("%a %Y-%m-%d %H:%M:%S UTC")
    return t.astimezone().strftime("%a %Y-%m-%d %H:%M:%S %Z")


def span(seconds: float) -> str:
    """A duration in its two largest units: "1h 5min", "4min 59s", "12s"."""
    whole = int(seconds)
    units = [("w", 7 * 86400), ("d", 86400), ("h", 3600), ("min", 60), ("s", 1)]
    parts = []
    for unit, size in units:
        if whole >= size:
            parts.append(f"{whole // size}{unit}")
            whole %= size
        if len(parts) == 2:
            break
    return " ".join(parts) if parts else "0s"


def left(t: datetime.datetime | None, now: datetime.datetime) -> str:
    if t is None:
        return "-"
    d = (t - now).total_seconds()
    return f"{span(d)} left" if d >= 0 else f"{span(-d)} overdue"


def passed(t: datetime.datetime | None, now: datetime.datetime) -> str:
    if t is None:
        return "-"
    return f"{span(max(0.0, (now - t).total_seconds()))} ago"


def clip(text: object, width: int = 40) -> str:
    flat = " ".join(str(text).split())
    return flat if len(flat) <= width else flat[: width - 3] + "..."


def table(rows: list[list[str]], header: list[str]) -> str:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = []
    for r in [header, *rows]:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(lines)


# ---- status objects (in the module's vocabulary) ----

def state_text(s: dict[str, Any]) -> str:
    """The state shown: a one-off that has run is "done"."""
    return "done" if s.get("done") else str(s["state"])


def next_text(s: dict[str, Any], utc: bool) -> str:
    """The next fire, marked when it is a retry."""
    text = show_time(parse_instant(s["next_run_at"]), utc)
    return f"{text} (retry)" if s.get("next_is_retry") and s["next_run_at"] else text


def left_text(s: dict[str, Any], now: datetime.datetime) -> str:
    """Time left until the next fire, or why the timer will not fire."""
    if s["next_run_at"] is None and s.get("cannot_fire"):
        return clip(f"never: {s['cannot_fire']}")
    return left(parse_instant(s["next_run_at"]), now)


def list_table(timers: list[dict[str, Any]], utc: bool,
               now: datetime.datetime | None = None) -> str:
    """The `quor list` table: timers due soonest first, unarmed ones last."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    far = datetime.datetime.max.replace(tzinfo=datetime.timezone.utc)

    def key(s: dict[str, Any]) -> tuple[datetime.datetime, str]:
        return (parse_instant(s["next_run_at"]) or far, s["id"])

    rows = []
    for s in sorted(timers, key=key):
        last = parse_instant(s["last_run_at"])
        rows.append([next_text(s, utc), left_text(s, now), show_time(last, utc),
                     passed(last, now), clip(s["last_status"] or "-"), s["id"],
                     s["fn_name"] or "-", state_text(s)])
    header = ["NEXT", "LEFT", "LAST", "PASSED", "STATUS", "TIMER", "FUNCTION", "STATE"]
    out = table(rows, header) if rows else "\n".join([" ".join(header)])
    n = len(rows)
    return f"{out}\n\n{n} timer{'' if n == 1 else 's'} listed."


def fields(pairs: Sequence[tuple[str, object]]) -> str:
    width = max(len(k) for k, _ in pairs)
    return "\n".join(f"{k.rjust(width)}: {v}" for k, v in pairs)


def status_pairs(s: dict[str, Any], utc: bool) -> list[tuple[str, object]]:
    pairs: list[tuple[str, object]] = [
        ("timer", s["id"]),
        ("function", s["fn_name"] or "-"),
        ("state", state_text(s)),
        ("next run", next_text(s, utc)),
    ]
    if s["next_run_at"] is None and s.get("cannot_fire"):
        pairs.append(("cannot fire", s["cannot_fire"]))
    return pairs + [
        ("last run", show_time(parse_instant(s["last_run_at"]), utc)),
        ("last status", s["last_status"] or "-"),
        ("last duration", "-" if s["last_duration_ms"] is None else f"{s['last_duration_ms']} ms"),
        ("retries (7d)", s["retries_last_7d"]),
    ]


def status_text(s: dict[str, Any], utc: bool) -> str:
    return fields(status_pairs(s, utc))


def schedule_text(schedule: dict[str, Any], utc: bool) -> str:
    kind = schedule.get("kind")
    if kind == "cron":
        return f"cron {schedule['expr']}"
    if kind == "every":
        return f"every {span(schedule['seconds'])}"
    if kind == "at":
        return f"at {show_time(parse_instant(schedule['at']), utc)}"
    if kind == "after":
        return (f"after {span(schedule['seconds'])} from "
                f"{show_time(parse_instant(schedule['registered_at']), utc)}")
    return json.dumps(schedule, separators=(",", ":"))


def retry_text(retry: dict[str, Any]) -> str:
    b = retry["backoff"]
    kind = b.get("kind")
    if kind == "fixed":
        how = f"fixed {span(b['seconds'])}"
    elif kind == "exponential":
        how = f"exponential from {span(b['base_seconds'])} up to {span(b['max_seconds'])}"
    elif kind == "linear":
        how = (f"linear from {span(b['base_seconds'])} by {span(b['step_seconds'])}"
               f" up to {span(b['max_seconds'])}")
    else:
        how = json.dumps(b, separators=(",", ":"))
    return f"{retry['max_attempts']} attempts, {how}"


def policy_pairs(spec: dict[str, Any], utc: bool) -> list[tuple[str, object]]:
    """The schedule policy's options that are set, in the definition's
    order (durations in seconds, instants in the log's form)."""
    shown: dict[str, tuple[str, Callable[[Any], str]]] = {
        "overlap": ("overlap", str),
        "catchup": ("catch-up", lambda v: f"within {span(v)}"),
        "jitter": ("jitter", lambda v: f"up to {span(v)}"),
        "start_at": ("starts", lambda v: show_time(parse_instant(v), utc)),
        "end_at": ("ends", lambda v: show_time(parse_instant(v), utc)),
        "timeout": ("timeout", lambda v: span(v)),
    }
    return [(label, render(spec[key])) for key, (label, render) in shown.items()
            if spec.get(key) is not None]


def describe_text(d: dict[str, Any], utc: bool) -> str:
    spec = d["spec"]
    return fields(status_pairs(d["status"], utc) + [
        ("schedule", schedule_text(spec["schedule"], utc)),
        ("timezone", spec["timezone"]),
        ("retry", retry_text(spec["retry"])),
        *policy_pairs(spec, utc),
        ("created", show_time(parse_instant(spec["created_at"]), utc)),
    ] + ([("skipped", f"{d['skipped']} fires (a run was in flight)")]
         if d.get("skipped") else []))


def history_text(entries: list[dict[str, Any]], utc: bool) -> str:
    lines = []
    for e in entries:
        ev = dict(e["event"])
        kind = ev.pop("type", "?")
        ev.pop("timer_id", None)
        if "spec" in ev:
            ev["spec"] = schedule_text(ev["spec"]["schedule"], utc)
        rest = " ".join(f"{k}={v}" for k, v in ev.items())
        lines.append(f"{show_time(parse_instant(e['ts']), utc)}  {kind:<15} {rest}".rstrip())
    return "\n".join(lines) if lines else "(no entries)"


# The storage figures of a doctor reply, shown as the lines below.
STORAGE_KEYS = ("log_bytes", "snapshot_bytes", "snapshot_at", "snapshot_age_seconds",
                "history_bytes", "compaction_automatic", "compaction_threshold_bytes",
                "compacting", "next_compaction_in_seconds")


def size_text(n: int) -> str:
    return f"{n / (1 << 20):.1f} MiB" if n >= 1 << 20 else f"{n} bytes"


def doctor_pairs(d: dict[str, Any], utc: bool) -> list[tuple[str, object]]:
    pairs: list[tuple[str, object]] = [(k, v) for k, v in d.items() if k not in STORAGE_KEYS]
    if "log_bytes" not in d:
        return pairs
    if d["snapshot_at"] is None:
        snapshot = "none yet"
    else:
        snapshot = (f"{size_text(d['snapshot_bytes'])}, written "
                    f"{show_time(parse_instant(d['snapshot_at']), utc)} "
                    f"({span(d['snapshot_age_seconds'])} ago)")
    if not d["compaction_automatic"]:
        next_text = "automatic compaction off"
    elif d["compacting"]:
        next_text = "compacting now"
    elif d["next_compaction_in_seconds"] is None:
        next_text = f"when the log reaches {size_text(d['compaction_threshold_bytes'])}"
    else:
        next_text = (f"when the log reaches {size_text(d['compaction_threshold_bytes'])} "
                     f"(in about {span(d['next_compaction_in_seconds'])} at its recent growth)")
    return pairs + [("log", size_text(d["log_bytes"])), ("snapshot", snapshot),
                    ("history", size_text(d["history_bytes"])),
                    ("next compaction", next_text)]


# ---- commands ----

@dataclass(frozen=True)
class Command:
    """One subcommand: `call` asks the engine (the answer in the module's
    vocabulary is what --json prints), `render` turns it into text."""

    name: str
    help: str
    call: Callable[[Control, argparse.Namespace], Any]
    render: Callable[[argparse.Namespace, Any], str]
    takes_name: bool = False
    takes_n: bool = False


def status_call(control: Control, args: argparse.Namespace) -> Any:
    data = control.status(args.name)
    if data is None:
        raise ControlError(f"timer not found: {args.name}")
    return data


def next_call(control: Control, args: argparse.Namespace) -> Any:
    """The fire times, each with whether it is the pending retry."""
    fires = control.next(args.name, 5 if args.n is None else args.n)
    status = control.status(args.name)
    retry = status["next_run_at"] if status and status["next_is_retry"] else None
    return fires, retry


def next_render(args: argparse.Namespace, data: Any) -> str:
    fires, retry = data
    return "\n".join(show_time(parse_instant(t), args.utc) + (" (retry)" if t == retry else "")
                     for t in fires)


def stop_call(control: Control, args: argparse.Namespace) -> Any:
    """Stops the engine and waits (at most the client's timeout) until its
    endpoint has closed, which it does once runs in flight have finished."""
    data: dict[str, object] = dict(control.stop())
    data["stopped"] = control.wait_stopped()
    return data


def stop_render(args: argparse.Namespace, data: Any) -> str:
    if data["stopped"]:
        return "engine stopped"
    return "shutdown requested; runs in flight are still finishing"


def by_name(method: str) -> Callable[[Control, argparse.Namespace], Any]:
    return lambda control, args: getattr(control, method)(args.name)


def plain(method: str) -> Callable[[Control, argparse.Namespace], Any]:
    return lambda control, args: getattr(control, method)()


def timer_state(args: argparse.Namespace, data: Any) -> str:
    return f"{data['id']}: {state_text(data)}"


COMMANDS = [
    Command("list", "all timers, as a table", plain("list"),
            lambda args, data: list_table(data, args.utc)),
    Command("status", "status of one timer", status_call,
            lambda args, data: status_text(data, args.utc), takes_name=True),
    Command("describe", "definition and status of one timer", by_name("describe"),
            lambda args, data: describe_text(data, args.utc), takes_name=True),
    Command("history", "logged events of one timer (-n: only the last N)",
            lambda control, args: control.history(args.name, args.n),
            lambda args, data: history_text(data, args.utc), takes_name=True, takes_n=True),
    Command("next", "next fire times of one timer, a pending retry included "
            "(-n: how many, default 5)", next_call, next_render, takes_name=True, takes_n=True),
    Command("pause", "stop a timer from firing until resumed", by_name("pause"), timer_state,
            takes_name=True),
    Command("resume", "let a paused timer fire again", by_name("resume"), timer_state,
            takes_name=True),
    Command("cancel", "stop a timer for good (a changed definition revives it)",
            by_name("cancel"), timer_state, takes_name=True),
    Command("trigger", "run a timer once now", by_name("trigger"),
            lambda args, data: f"{args.name}: triggered", takes_name=True),
    Command("compact", "write a snapshot and start a fresh log", plain("compact"),
            lambda args, data: "compacted"),
    Command("stop", "stop the engine as the program's quor.shutdown() would", stop_call,
            stop_render),
    Command("doctor", "paths and timer count of the engine", plain("doctor"),
            lambda args, data: fields(doctor_pairs(data, args.utc))),
]


def json_data(command: str, data: Any) -> Any:
    """What --json prints: the answer in the module's vocabulary."""
    if command == "next":
        fires, _ = data
        data = [module_vocabulary({"at": t})["at"] for t in fires]
    return module_vocabulary(data)


# ---- the command line ----

def global_options(parser: argparse.ArgumentParser, suppress: bool) -> None:
    def default(v: Any) -> Any:
        return argparse.SUPPRESS if suppress else v
    parser.add_argument("--dir", metavar="DIR", default=default(None),
                        help="data directory (default: $QUOR_HOME, ./.quor, ~/.quor)")
    parser.add_argument("--json", action="store_true", default=default(False),
                        help="print the answer as JSON on one line")
    parser.add_argument("--utc", action="store_true", default=default(False),
                        help="show times in UTC rather than local time")


def build_parser() -> Parser:
    parser = Parser(prog="quor", description="Look at and steer a running quor engine.",
                    epilog="Exit codes: 0 ok, 1 error reply, 2 usage, 3 no engine, "
                           "4 token unreadable, 5 closed without a reply.")
    global_options(parser, suppress=False)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for c in COMMANDS:
        p = sub.add_parser(c.name, help=c.help, description=c.help)
        # Given after the command, the options override those given before.
        global_options(p, suppress=True)
        if c.takes_name:
            p.add_argument("name", metavar="NAME")
        if c.takes_n:
            p.add_argument("-n", type=int, dest="n", metavar="N")
    metrics.add_parsers(sub, global_options)
    return parser


def dir_from_argv(argv: Sequence[str]) -> str | None:
    """--dir taken from an argument list that did not parse."""
    found = None
    for i, arg in enumerate(argv):
        if arg == "--dir" and i + 1 < len(argv):
            found = argv[i + 1]
        elif arg.startswith("--dir="):
            found = arg[len("--dir="):]
    return found


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    from quorctl.dashboard import server as dashboard
    if dashboard.wanted(argv):  # a server with options of its own
        return dashboard.main(argv)
    # --service URL: the same commands against a quor-service.
    from quorctl import service
    if (code := service.main(argv)) is not None:
        return code
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if getattr(args, "n", None) is not None and args.n < 0:
            raise UsageError("quor: error: -n must not be negative")
        if problem := metrics.usage_problem(args):
            raise UsageError(problem)
    except UsageError as usage:
        # The engine checks come first: no engine (3) and an unreadable
        # token (4) are reported before a usage error (2).
        try:
            Control(dir_from_argv(argv)).check()
        except ControlError as e:
            print(f"quor: {e}", file=sys.stderr)
            return e.exit_code
        parser.print_usage(sys.stderr)
        print(usage, file=sys.stderr)
        return USAGE_EXIT
    control = Control(args.dir)
    if args.command in metrics.COMMANDS:
        return metrics.run(args, control)
    command = next(c for c in COMMANDS if c.name == args.command)
    try:
        data = command.call(control, args)
    except ControlError as e:
        print(f"quor: {e}", file=sys.stderr)
        return e.exit_code
    if args.json:
        print(json.dumps(json_data(command.name, data), separators=(",", ":"),
                         ensure_ascii=False))
    else:
        print(command.render(args, module_vocabulary(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
