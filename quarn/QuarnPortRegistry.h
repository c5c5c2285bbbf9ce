// QuarnPortRegistry: the registry of Quarn command ports, one per output
// device, shared by every connection to the device. A port lists itself for
// its whole life and reaches the clip catalogue through the registry.
// Implemented by the network server (VDCPServer).
//
// Threads: the listener thread (GetQuarnComPort, and through it a port's
// constructor and a surplus port's destructor); the port's command thread
// reads the catalogue. Every operation is safe from any thread.
#pragma once

#include <string>

class ClipCatalogue;
class QuarnComPort;

class QuarnPortRegistry {
public:
    // Return the new count of Quarn command ports / whether the port was listed.
    virtual int RegisterComPort(QuarnComPort* quarnPort) = 0;
    virtual bool UnregisterComPort(QuarnComPort* quarnPort) = 0;
    // The command port of an output device, created on first use; null for
    // an empty name.
    virtual QuarnComPort* GetQuarnComPort(std::string& devName) = 0;
    // The catalogue the player commands read; never null.
    virtual ClipCatalogue* Catalogue() = 0;

protected:
    ~QuarnPortRegistry() = default;
};
