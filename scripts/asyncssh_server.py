#!/usr/bin/python3
"""An SFTP server on Python's asyncssh for the tests: one user with a password, files under ROOT.

asyncssh ends the connection at any message other than the login's that comes before the login
(a keep-alive request, for instance), as some servers do.

    asyncssh_server.py ADDRESS PORT USER PASSWORD ROOT HOST_KEY
"""
import asyncio
import sys

import asyncssh

address, port, user, password, root, host_key = sys.argv[1:7]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, given):
        return username == user and given == password


async def main():
    await asyncssh.create_server(
        Server, address, int(port), server_host_keys=[host_key],
        sftp_factory=lambda chan: asyncssh.SFTPServer(chan, chroot=root.encode()),
        allow_scp=False)
    await asyncio.Event().wait()


asyncio.run(main())
