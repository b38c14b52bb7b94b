// The socket under a TLS connection, for OpenSSL.
//
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE in the
// whole process when the peer has reset the connection, and nothing that
// runs inside another program may do that to it. This BIO sends with
// MSG_NOSIGNAL, so that a write to a peer that has gone is an error like
// any other, and it leaves the process's signal handling alone.
#pragma once

typedef struct ssl_st SSL;

namespace platform {

// Binds the TLS connection to the socket, for reading and writing; the
// socket stays the caller's to close. False when the BIO could not be made.
bool SetTlsSocket(SSL* ssl, int socket);

}  // namespace platform
