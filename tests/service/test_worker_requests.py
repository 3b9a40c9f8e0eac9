"""The worker's short path: a report that also leases the next run, and
the Worker's kept-alive connections across a restart of the service."""

from __future__ import annotations

import threading

import pytest

import quor
from conftest import TOKEN, free_port, wait_for

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")


def test_report_leases_the_next_run_in_its_transaction(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    client = quor.Client(svc.address, TOKEN)
    for name in ("first", "second"):
        client.schedule(name, task="job", after="0s", payload=name)
    assert svc.call("POST", "/v1/workers/register",
                    {"worker_id": "w", "tasks": ["job"], "lease_seconds": 30})[0] == 200
    status, lease = svc.call("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"]})
    assert status == 200

    # Refusals lease nothing: a malformed lease_next, an unregistered
    # worker, a stale token.
    report = f"/v1/runs/{lease['run_id']}/succeed"
    refusals = [
        ({"lease_next": "job"}, 400, "lease_next must be a list of strings"),
        ({"worker_id": "ghost"}, 409, "worker ghost is not registered"),
        ({"fencing_token": lease["fencing_token"] + 100}, 409, "stale fencing token"),
    ]
    for change, code, text in refusals:
        body = {"worker_id": "w", "fencing_token": lease["fencing_token"],
                "lease_next": ["job"]} | change
        status, answer = svc.call("POST", report, body)
        assert (status, text in answer["error"]) == (code, True), (change, answer)
    other = "second" if lease["timer"] == "first" else "first"
    assert client.status(other)["state"] == "scheduled"

    status, answer = svc.call("POST", report, {"worker_id": "w", "lease_next": ["job"],
                                               "fencing_token": lease["fencing_token"]})
    assert status == 200 and answer["outcome"] == "succeeded"
    following = answer["next"]
    assert following["timer"] == other and following["payload"] == other
    assert following["fencing_token"] > lease["fencing_token"]
    assert client.status(other)["state"] == "running"
    assert [h["outcome"] for h in client.history(other)] == ["running"]

    # Its report asks again; nothing is due, so "next" is null. A fail
    # carries it too.
    status, answer = svc.call("POST", f"/v1/runs/{following['run_id']}/fail",
                              {"worker_id": "w", "fencing_token": following["fencing_token"],
                               "error": "E", "lease_next": ["job"]})
    assert status == 200 and answer["outcome"] == "failed" and answer["next"] is None


def test_worker_survives_a_restart_of_the_service(tmp_path, start_service):
    # The worker's kept connection dies with the first service; its next
    # request goes out on a fresh one to the second, on the same port.
    db = f"sqlite:///{tmp_path / 'service.db'}"
    port = str(free_port())
    svc = start_service(db, "--poll-wait", "1", "--port", port)
    client = quor.Client(svc.address, TOKEN)
    worker = quor.Worker(svc.address, TOKEN, "w")
    seen = []
    lock = threading.Lock()

    @worker.task("job")
    def job(payload):
        with lock:
            seen.append(payload)

    client.schedule("one", task="job", after="0s", payload=1)
    wait_for(lambda: worker.run_once(timeout=10))
    svc.stop()
    svc = start_service(db, "--poll-wait", "1", "--port", port)
    client.schedule("two", task="job", after="0s", payload=2)
    wait_for(lambda: worker.run_once(timeout=10))
    assert seen == [1, 2]
    assert client.status("two")["last_outcome"] == "succeeded"


def poll_many(svc, worker_id: str, count: int) -> list[dict]:
    status, answer = svc.call("POST", "/v1/workers/poll",
                              {"worker_id": worker_id, "tasks": ["job"], "max": count})
    assert status == 200, answer
    return answer["runs"]


def register(svc, worker_id: str, lease_seconds: float) -> None:
    assert svc.call("POST", "/v1/workers/register",
                    {"worker_id": worker_id, "tasks": ["job"],
                     "lease_seconds": lease_seconds})[0] == 200


def test_runs_leased_together_are_fenced_and_expire_each_on_its_own(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    client = quor.Client(svc.address, TOKEN)
    names = {"t0", "t1", "t2"}
    for name in names:
        client.schedule(name, task="job", after="0s", max_attempts=1)
    register(svc, "short", 0.2)
    register(svc, "long", 600)

    first = poll_many(svc, "short", 5)
    assert {r["timer"] for r in first} == names
    assert len({r["fencing_token"] for r in first}) == 3
    # Each lease runs out and goes to another worker with a newer token.
    taken: list[dict] = []
    wait_for(lambda: taken.extend(poll_many(svc, "long", 5)) or len(taken) == 3)
    before = {r["run_id"]: r["fencing_token"] for r in first}
    assert {r["run_id"] for r in taken} == set(before)
    assert all(r["fencing_token"] > before[r["run_id"]] for r in taken)

    # The first holder's reports are refused one by one, changing nothing.
    stale = [{"run_id": r["run_id"], "fencing_token": r["fencing_token"]} for r in first]
    status, answer = svc.call("POST", "/v1/runs/report", {"worker_id": "short",
                                                          "reports": stale})
    assert status == 200 and [r["status"] for r in answer["results"]] == [409] * 3
    assert "next" not in answer
    assert {client.status(n)["state"] for n in names} == {"running"}

    # The holder's batch: each report under its own token, one refused
    # among them; the unreported run stays leased.
    by_timer = {r["timer"]: r for r in taken}
    reports = [{"run_id": by_timer["t0"]["run_id"],
                "fencing_token": by_timer["t0"]["fencing_token"]},
               {"run_id": by_timer["t1"]["run_id"],
                "fencing_token": by_timer["t1"]["fencing_token"], "error": "E: no"},
               {"run_id": "run_none", "fencing_token": 1}]
    status, answer = svc.call("POST", "/v1/runs/report",
                              {"worker_id": "long", "reports": reports,
                               "lease_next": ["job"], "max": 5})
    assert status == 200, answer
    assert [(r["run_id"], r.get("outcome"), r.get("status")) for r in answer["results"]] == [
        (by_timer["t0"]["run_id"], "succeeded", None), (by_timer["t1"]["run_id"], "dead", None),
        ("run_none", None, 404)]
    assert answer["next"] == {"runs": []}
    assert [h["outcome"] for h in client.history("t0")] == ["expired", "succeeded"]
    assert [h["outcome"] for h in client.history("t1")] == ["expired", "failed"]
    assert [h["outcome"] for h in client.history("t2")] == ["expired", "running"]

    # Malformed batches are refused whole.
    bad = [({"reports": []}, "reports must be a list"),
           ({"reports": [{"run_id": "r"}]}, "fencing_token must be"),
           ({"reports": [{"run_id": "r", "fencing_token": 1, "error": 5}]}, "error must be"),
           ({"reports": reports, "lease_next": ["job"], "max": 101}, "max must be")]
    for body, text in bad:
        status, answer = svc.call("POST", "/v1/runs/report", {"worker_id": "long"} | body)
        assert status == 400 and text in answer["error"], (body, answer)
    assert client.status("t2")["state"] == "running"


def test_multi_lease_polls_keep_the_overlap_policies(db, start_service):
    # A worker that holds every run it gets and asks for many at a time:
    # "allow" lets a timer's fires overlap, "skip" and "queue" never lease
    # a second run of a timer while one is leased, in one poll or across.
    svc = start_service(db, "--poll-wait", "0")
    for overlap in ("skip", "queue", "allow"):
        status, answer = svc.call("POST", "/v1/timers", {"name": overlap, "task": "job",
                                                          "every": "1s", "overlap": overlap})
        assert status == 200, answer
    register(svc, "w", 600)
    held: list[dict] = []

    def allow_overlapped():
        held.extend(poll_many(svc, "w", 10))
        return sum(r["timer"] == "allow" for r in held) >= 2
    wait_for(allow_overlapped)
    counts = {name: sum(r["timer"] == name for r in held) for name in ("skip", "queue")}
    assert counts == {"skip": 1, "queue": 1}, held

    # Reported together, the queued fire is leased in the same
    # transaction, once.
    (queued,) = [r for r in held if r["timer"] == "queue"]
    status, answer = svc.call("POST", "/v1/runs/report", {
        "worker_id": "w", "lease_next": ["job"], "max": 10,
        "reports": [{"run_id": queued["run_id"], "fencing_token": queued["fencing_token"]}]})
    assert status == 200 and answer["results"][0]["outcome"] == "succeeded"
    assert sum(r["timer"] == "queue" for r in answer["next"]["runs"]) == 1


def test_batch_settles_runs_of_one_timer_each_once(db, start_service):
    # Two overlapping runs of one timer in one batch, one of them
    # reported twice: the repeat is stale, the failure is retried under
    # the same run, and the timer shows the batch's last outcome.
    svc = start_service(db, "--poll-wait", "0")
    client = quor.Client(svc.address, TOKEN)
    status, answer = svc.call("POST", "/v1/timers", {"name": "t", "task": "job", "every": "1s",
                                                     "overlap": "allow", "max_attempts": 2})
    assert status == 200, answer
    register(svc, "w", 600)
    held: list[dict] = []
    wait_for(lambda: held.extend(poll_many(svc, "w", 10)) or len(held) >= 2)
    a, b = held[:2]
    reports = [{"run_id": a["run_id"], "fencing_token": a["fencing_token"]},
               {"run_id": a["run_id"], "fencing_token": a["fencing_token"]},
               {"run_id": b["run_id"], "fencing_token": b["fencing_token"], "error": "E: once"}]
    status, answer = svc.call("POST", "/v1/runs/report", {"worker_id": "w", "reports": reports})
    assert status == 200, answer
    results = answer["results"]
    assert [(r["run_id"], r.get("outcome"), r.get("status")) for r in results] == [
        (a["run_id"], "succeeded", None), (a["run_id"], None, 409), (b["run_id"], "failed", None)]
    assert results[0]["next_attempt_at"] is None and results[2]["next_attempt_at"] is not None
    timer = client.status("t")
    assert (timer["last_outcome"], timer["last_error"]) == ("failed", "E: once")
    ends = {(h["run_id"], h["fencing_token"]): (h["outcome"], h["error"])
            for h in client.history("t")}
    assert ends[(a["run_id"], a["fencing_token"])] == ("succeeded", None)
    assert ends[(b["run_id"], b["fencing_token"])] == ("failed", "E: once")

    # The retry is leased again: same run, second attempt, a newer token.
    retried: list[dict] = []
    wait_for(lambda: retried.extend(r for r in poll_many(svc, "w", 10)
                                    if r["run_id"] == b["run_id"]) or retried)
    assert retried[0]["attempt"] == 2 and retried[0]["fencing_token"] > b["fencing_token"]
