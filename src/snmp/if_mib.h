#pragma once

#include "snmp/snmp_types.h"

// IF-MIB's interface tables by number: the entries of ifTable and ifXTable
// and the columns the program reads.
namespace if_mib {

inline const SnmpOid kIfEntry{1, 3, 6, 1, 2, 1, 2, 2, 1};
inline const SnmpOid kIfXEntry{1, 3, 6, 1, 2, 1, 31, 1, 1, 1};

enum IfColumn : quint32 {
    IfDescr = 2,
    IfSpeed = 5,
    IfPhysAddress = 6,
    IfAdminStatus = 7,
    IfOperStatus = 8,
    IfInOctets = 10,
    IfInErrors = 14,
    IfOutOctets = 16,
    IfOutErrors = 20,
};
enum IfXColumn : quint32 {
    IfName = 1,
    IfHCInOctets = 6,
    IfHCOutOctets = 10,
    IfHighSpeed = 15,
    IfAlias = 18,
};

}  // namespace if_mib
