// VDCPError: the outcome codes of the network server, a listener and one
// connection (the last error a connection met is kept in its record). A
// header of its own so that the frame assembler, which reports the
// protocol errors of a byte stream, needs nothing else of the server.
#pragma once

typedef enum tag_VDCPError {
    vdNoError = 0,
    vdSocketErr = 1,
    vdComModelError = 2,
    vdSystemError = 3,
    vdServerExists = 4,
    vdConnectionClosed = 5,
    vdBufferOverflow = 6,
    vdInvalidCommand = 7,
    vdCommTimeout = 8,
    vdWrongSrvInitParams = 9,
} VDCPError;
