#ifndef PELLUM_H
#define PELLUM_H
/*
 * pellum: ZEVA client library. Each request opens one TCP connection to port
 * 21923 of a host, sends one request, reads the reply until the server closes
 * the connection and copies it into the caller's buffer.
 *
 * Rules of this interface
 *
 * Ownership: the caller owns every buffer. The library keeps no pointer past
 *   the call and keeps no state between calls (no connections, no caches),
 *   with two exceptions, both close-on-exec and closed when the library is
 *   unloaded: it keeps VAziv's marker file open so that the VAziv test costs
 *   one system call while VAziv runs, and a socket-diagnostic netlink socket
 *   for the listener check (below). Both still ask afresh on every call and
 *   see VAziv stop or start between calls.
 *
 * Only the user's own VAziv: the VAziv test counts only a marker the user
 *   made (a file of the user's, in a folder of the user's that others cannot
 *   write to). And when the connection reaches this machine, each exchange
 *   checks, after the connection is made and before a byte is sent, that the
 *   socket listening on the address actually reached (as the connected socket
 *   reports its peer) and port 21923 belongs to the user running the
 *   library, and so does the process that accepted the connection if one
 *   already has. The connection reaches this machine when that address is a
 *   loopback one (127.0.0.0/8; "0" and "0.0.0.0" connect there too) or one
 *   of the machine's own addresses. The owners come from the kernel's
 *   socket-diagnostic netlink interface, or from /proc/net/tcp and tcp6 where
 *   that is missing; where neither can tell, the check fails. A failed check
 *   sends nothing and closes the connection ("Error:Server Not Owned By
 *   User" below). Other machines are not checked: their owner cannot be
 *   known; telling that an address is another machine's costs a listing of
 *   this machine's interfaces. The check costs one netlink round trip;
 *   meanwhile the server may already accept the connection, and then waits
 *   for the request as from any client.
 *
 * Strings: every text is a NUL-terminated byte string. Bytes go out and come
 *   back exactly as given and as the server sends them; there is no character
 *   set conversion. A host of NULL or "" means "127.0.0.1". The etag, script
 *   code, script and property-name arguments are tested for emptiness by their
 *   first byte; NULL counts as empty.
 *
 * Requests on the wire: the library appends CR LF CR LF to the request text and
 *   sends the whole of it. The requests it builds itself are
 *     LIST ZEVA/1.2
 *     PROPERTY ZEVA/1.1 / TargetETag: e / TargetScript: s / PropertyName: p
 *     LOAD ZEVA/1.3 / TargetETag: e / Script: s
 *     EXIT ZEVA/1.3 / TargetETag: e
 *   lines joined by CR LF, the last one without a CR LF of its own.
 *
 * Results: negative results reject the call before any network activity and
 *   leave the reply buffer exactly as it was:
 *     -1  pellum_Send / pellum_Send_NoInit: request text NULL or empty;
 *         any request: the socket layer could not be started, the reply buffer
 *         is NULL, or the library ran out of memory;
 *     -2  empty etag; -3 empty script code; -4 empty property name;
 *     -5  empty script.
 *   Argument checks run in the order of the parameters, so an empty etag gives
 *   -2 even when the script code is empty too; the NULL reply buffer is tested
 *   after them.
 *   0 means an exchange took place, successful or not. A failed exchange
 *   leaves one of these texts as the reply:
 *     "Error: VAziv Is Not Alive"       local host (NULL, "", "127.0.0.1" or
 *                                       "localhost", exact case) and VAziv is
 *                                       not running; nothing was sent
 *     "Error:Invalid Socket"            no TCP socket could be created
 *     "Error:DNS Failure"               the host is not a dotted IPv4 address
 *                                       and the name lookup failed (an IPv6
 *                                       address such as ::1 among them: the
 *                                       library speaks IPv4 only)
 *     "Error:Server Connection Failure" the connection was refused or failed
 *     "Error:Server Not Owned By User"  the connection reached this machine
 *                                       and the listener on port 21923 (or
 *                                       the process that accepted this
 *                                       connection) belongs
 *                                       to another user, or no one could say
 *                                       whose it is; nothing was sent. Callers
 *                                       treat it as a connection failure
 *     "Error:Transmit Failure"          sending the request failed
 *     "Error:Timeout"                   see "Time-outs" below
 *   A reply cut short by a receive error is returned as it arrived. A reply
 *   chunk (the library receives at most 10000 bytes at a time) that holds a NUL
 *   byte contributes only the bytes before that NUL.
 *
 * Buffer limit: the library never writes more than 64000 bytes into the reply
 *   buffer. A longer reply is cut to its first 63999 bytes plus the NUL. The
 *   buffer must hold 64000 bytes, or more than the longest reply expected.
 *
 * Time-outs: a connection not established after 3 seconds, a send or
 *   receive that makes no progress for 5 seconds, or an exchange not over 15
 *   seconds after it began (a server that keeps trickling bytes in), ends the
 *   exchange with the reply "Error:Timeout"; whatever arrived is dropped and
 *   the connection is closed. So no call of a request export takes much more
 *   than 15 seconds once the host's address is known (a name lookup keeps
 *   the resolver's own time-outs).
 *
 * Threads: every call uses its own socket and buffers; the kept marker file
 *   and netlink socket are shared under a lock. Calls may come from any thread and may overlap. Each call blocks
 *   its thread for the whole exchange. Sends never raise SIGPIPE.
 */

#include <stdint.h>

#if defined(__GNUC__)
#define PELLUM_API __attribute__((visibility("default")))
#else
#define PELLUM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sends request + CR LF CR LF to host:21923 and returns the reply. */
PELLUM_API int32_t pellum_Send(const char* host, const char* request, char* reply);

/* The same as pellum_Send. */
PELLUM_API int32_t pellum_Send_NoInit(const char* host, const char* request, char* reply);

/* Sends "LIST ZEVA/1.2". */
PELLUM_API int32_t pellum_GetList(const char* host, char* reply);

/* Sends a PROPERTY request; -2, -3, -4 for an empty etag, script code, name. */
PELLUM_API int32_t pellum_GetRep(const char* host, const char* etag, const char* scriptCode, const char* propertyName,
                                 char* reply);

/* Sends a LOAD request; -2 for an empty etag, -5 for an empty script. */
PELLUM_API int32_t pellum_LoadScript(const char* host, const char* etag, const char* script, char* reply);

/* Sends an EXIT request; -2 for an empty etag. */
PELLUM_API int32_t pellum_EndScript(const char* host, const char* etag, char* reply);

/* Starts the socket layer: 0 (it always starts on this platform), -1 if not. */
PELLUM_API int32_t pellum_Init(void);

/* 1 while the user's VAziv runs on this machine (its marker is held and is
   the user's), else 0. */
PELLUM_API int32_t pellum_CheckVAziv(void);

/* 101. */
PELLUM_API int32_t pellum_Version(void);

/* Pointer types for callers that bind the exports by name at run time. */
typedef int32_t (*pellum_Send_fn)(const char* host, const char* request, char* reply);
typedef int32_t (*pellum_GetList_fn)(const char* host, char* reply);
typedef int32_t (*pellum_GetRep_fn)(const char* host, const char* etag, const char* scriptCode,
                                    const char* propertyName, char* reply);
typedef int32_t (*pellum_LoadScript_fn)(const char* host, const char* etag, const char* script, char* reply);
typedef int32_t (*pellum_EndScript_fn)(const char* host, const char* etag, char* reply);
typedef int32_t (*pellum_Void_fn)(void);

/* The size of reply buffer that always suffices. */
#define PELLUM_REPLY_MAX 64000

#ifdef __cplusplus
}
#endif

#endif /* PELLUM_H */
