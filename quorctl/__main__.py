"""The `quor` command: look at and steer a running quor engine.

    quor [--dir DIR] [--json] [--utc] COMMAND [NAME] [-n N]

Exit codes: 0 success, 1 error reply, 2 usage error, 3 no engine running,
4 token unreadable, 5 connection closed without a reply.
"""
import argparse
import datetime
import json
import sys

from quorctl import Control, ControlError
from quorctl import metrics

USAGE_EXIT = 2

# (command, takes a NAME, takes -n, help)
COMMANDS = [
    ("list", False, False, "all timers, as a table"),
    ("status", True, False, "status of one timer"),
    ("describe", True, False, "definition and status of one timer"),
    ("history", True, True, "logged events of one timer (-n: only the last N)"),
    ("next", True, True, "next fire times of one timer (-n: how many, default 5)"),
    ("pause", True, False, "stop a timer from firing until resumed"),
    ("resume", True, False, "let a paused timer fire again"),
    ("cancel", True, False, "stop a timer for good (a changed definition revives it)"),
    ("trigger", True, False, "run a timer once now"),
    ("compact", False, False, "write a snapshot and start a fresh log"),
    ("stop", False, False, "shut the engine down"),
    ("doctor", False, False, "paths and timer count of the engine"),
]


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    """Raises UsageError instead of exiting, so that the engine checks can
    come first."""

    def error(self, message):
        raise UsageError(f"{self.prog}: error: {message}")


def global_options(parser, suppress):
    default = (lambda v: argparse.SUPPRESS) if suppress else (lambda v: v)
    parser.add_argument("--dir", metavar="DIR", default=default(None),
                        help="data directory (default: $QUOR_HOME, ./.quor, ~/.quor)")
    parser.add_argument("--json", action="store_true", default=default(False),
                        help="print the reply's data as JSON on one line")
    parser.add_argument("--utc", action="store_true", default=default(False),
                        help="show times in UTC rather than local time")


def build_parser():
    parser = Parser(prog="quor", description="Look at and steer a running quor engine.",
                    epilog="Exit codes: 0 ok, 1 error reply, 2 usage, 3 no engine, "
                           "4 token unreadable, 5 closed without a reply.")
    global_options(parser, suppress=False)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for name, takes_name, takes_n, help_text in COMMANDS:
        p = sub.add_parser(name, help=help_text, description=help_text)
        # Given after the command, the options override those given before.
        global_options(p, suppress=True)
        if takes_name:
            p.add_argument("name", metavar="NAME")
        if takes_n:
            p.add_argument("-n", type=int, dest="n", metavar="N")
    metrics.add_parsers(sub, global_options)
    return parser


def dir_from_argv(argv):
    """--dir taken from an argument list that did not parse."""
    found = None
    for i, arg in enumerate(argv):
        if arg == "--dir" and i + 1 < len(argv):
            found = argv[i + 1]
        elif arg.startswith("--dir="):
            found = arg[len("--dir="):]
    return found


# ---- time and text ----

def parse_instant(text):
    if text is None:
        return None
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def show_time(t, utc):
    if t is None:
        return "-"
    if utc:
        return t.astimezone(datetime.timezone.utc).strftime("%a %Y-%m-%d %H:%M:%S UTC")
    return t.astimezone().strftime("%a %Y-%m-%d %H:%M:%S %Z")


def span(seconds):
    """A duration in its two largest units: "1h 5min", "4min 59s", "12s"."""
    seconds = int(seconds)
    units = [("w", 7 * 86400), ("d", 86400), ("h", 3600), ("min", 60), ("s", 1)]
    parts = []
    for unit, size in units:
        if seconds >= size:
            parts.append(f"{seconds // size}{unit}")
            seconds %= size
        if len(parts) == 2:
            break
    return " ".join(parts) if parts else "0s"


def left(t, now):
    if t is None:
        return "-"
    d = (t - now).total_seconds()
    return f"{span(d)} left" if d >= 0 else f"{span(-d)} overdue"


def passed(t, now):
    if t is None:
        return "-"
    return f"{span(max(0.0, (now - t).total_seconds()))} ago"


def clip(text, width=40):
    text = " ".join(str(text).split())
    return text if len(text) <= width else text[: width - 3] + "..."


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = []
    for r in [header, *rows]:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(lines)


def list_table(timers, utc, now=None):
    """The `quor list` table: timers due soonest first, unarmed ones last."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    far = datetime.datetime.max.replace(tzinfo=datetime.timezone.utc)

    def key(s):
        return (parse_instant(s["next_run_at"]) or far, s["id"])

    rows = []
    for s in sorted(timers, key=key):
        nxt, last = parse_instant(s["next_run_at"]), parse_instant(s["last_run_at"])
        rows.append([show_time(nxt, utc), left(nxt, now), show_time(last, utc),
                     passed(last, now), clip(s["last_status"] or "-"), s["id"],
                     s["fn_name"] or "-", s["state"]])
    header = ["NEXT", "LEFT", "LAST", "PASSED", "STATUS", "TIMER", "FUNCTION", "STATE"]
    out = table(rows, header) if rows else "\n".join([" ".join(header)])
    n = len(rows)
    return f"{out}\n\n{n} timer{'' if n == 1 else 's'} listed."


def fields(pairs):
    width = max(len(k) for k, _ in pairs)
    return "\n".join(f"{k.rjust(width)}: {v}" for k, v in pairs)


def status_pairs(s, utc):
    return [
        ("timer", s["id"]),
        ("function", s["fn_name"] or "-"),
        ("state", s["state"]),
        ("next run", show_time(parse_instant(s["next_run_at"]), utc)),
        ("last run", show_time(parse_instant(s["last_run_at"]), utc)),
        ("last status", s["last_status"] or "-"),
        ("last duration", "-" if s["last_duration_ms"] is None else f"{s['last_duration_ms']} ms"),
        ("retries (7d)", s["retries_last_7d"]),
    ]


def status_text(s, utc):
    return fields(status_pairs(s, utc))


def schedule_text(schedule, utc):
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


def retry_text(retry):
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


def describe_text(d, utc):
    spec = d["spec"]
    return fields(status_pairs(d["status"], utc) + [
        ("schedule", schedule_text(spec["schedule"], utc)),
        ("timezone", spec["timezone"]),
        ("retry", retry_text(spec["retry"])),
        ("created", show_time(parse_instant(spec["created_at"]), utc)),
    ])


def history_text(entries, utc):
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


def human(command, args, data):
    utc = args.utc
    if command == "list":
        return list_table(data, utc)
    if command == "status":
        return status_text(data, utc)
    if command == "describe":
        return describe_text(data, utc)
    if command == "history":
        return history_text(data, utc)
    if command == "next":
        return "\n".join(show_time(parse_instant(t), utc) for t in data)
    if command in ("pause", "resume", "cancel"):
        return f"{data['id']}: {data['state']}"
    if command == "trigger":
        return f"{args.name}: triggered"
    if command == "compact":
        return "compacted"
    if command == "stop":
        return "shutdown requested"
    if command == "doctor":
        return fields([(k, v) for k, v in data.items()])
    return json.dumps(data)


def call(control, args):
    c = args.command
    if c in ("list", "compact", "doctor", "stop"):
        return getattr(control, c)()
    if c == "history":
        return control.history(args.name, args.n)
    if c == "next":
        return control.next(args.name, 5 if args.n is None else args.n)
    data = getattr(control, c)(args.name)
    if c == "status" and data is None:
        raise ControlError(f"timer not found: {args.name}")
    return data


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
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
    try:
        data = call(control, args)
    except ControlError as e:
        print(f"quor: {e}", file=sys.stderr)
        return e.exit_code
    if args.json:
        print(json.dumps(data, separators=(",", ":"), ensure_ascii=False))
    else:
        print(human(args.command, args, data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
