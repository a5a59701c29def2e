"""SMTP peer for the mail program's tests, on 127.0.0.1 only.

usage: smtp_peer.py PORT OUTDIR [DELAY]

Refuses recipients whose address begins with "refuse" (550) and messages
to recipients beginning with "reject" at the end of data (554). Every
accepted message is parsed with the e-mail parser and written to OUTDIR as
JSON. DELAY seconds pass before each end-of-data answer. Prints READY once
it listens and runs until stopped.
"""
import asyncio
import email
import email.policy
import json
import os
import signal
import sys
import time

from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, outdir, delay):
        self.outdir = outdir
        self.delay = delay
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        if any(r.startswith("reject") for r in envelope.rcpt_tos):
            return "554 5.6.0 Message rejected"
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.compat32)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "headers": [[k, v] for k, v in message.items()],
            "body": message.get_payload(),
        }
        self.count += 1
        path = os.path.join(self.outdir, "%03d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK queued"


def main():
    port = int(sys.argv[1])
    outdir = sys.argv[2]
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    controller = Controller(Handler(outdir, delay), hostname="127.0.0.1", port=port)
    controller.start()
    print("READY", flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    deadline = time.monotonic() + 600
    while not stop and time.monotonic() < deadline:
        time.sleep(0.05)
    controller.stop()


if __name__ == "__main__":
    main()
