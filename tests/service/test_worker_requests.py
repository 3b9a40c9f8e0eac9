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
