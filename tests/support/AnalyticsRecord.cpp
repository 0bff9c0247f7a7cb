/*
 * Supplies a header and matching record lines in the analytics format. The header names the
 * columns in order and the line fills them by position with fixed sample values plus the fields a
 * test sets, so a column added, dropped or moved in one must change in the other.
 */
#include "tests/support/AnalyticsRecord.h"

namespace asx::test {

const char* const kAnalyticsHeader =
    "MsgType:uint;UUID:string;Time:DateTime;connectionNr:uint;workerThreadNr:uint;activeThreads:uint;"
    "ClientType:uint;ClientVersion:string;Wkst:string;Username:string;Uid:string;SyncType:uint;SmartCardAuth:bool;"
    "SmartCardCertDN:string;SmartCardCertSerial:string;SmartCardCertHash:string;UsedProfile:uint;Status:uint;"
    "StatusAuth:uint;TTL:uint;TimeClientHandshake:uint;TimeAuth:uint;TimeAgent:uint;TimeAPX:uint;TimeTotal:uint;"
    "ExceptionCode:uint;ExceptionSource:string;ExceptionText:string;PageFaultCount:uint;PeakWorkingSetSize:uint;"
    "WorkingSetSize:uint;PagefileUsage:uint;PeakPagefileUsage:uint;PrivateUsage:uint;OTPEnrollmentResult:string;"
    "Domain[];Domain[].Name:string;Domain[].AgentName:string;Domain[].Status:uint;Domain[].Action:uint;"
    "Domain[].TimeTotal:uint;Domain[].ExceptionCode:uint;Domain[].ExceptionSource:string;"
    "Domain[].ExceptionText:string;CheckSum:string";

std::string AnalyticsRecord::line() const {
  std::string s = "1;uuid-1;" + time + ";7;3;2;5;7.0.5;WKS;" + user + ";;257;0;;;;0;" + std::to_string(status) + ";" +
                  std::to_string(statusAuth) + ";29000;10;20;30;40;" + std::to_string(timeTotal) +
                  ";0;0;;0;1;2;3;4;5;;" + std::to_string(domains) + ";";
  // Each group fills the eight Domain[] columns, and the count written before it tells how many
  // follow: domains = 2 gives "2;dom1;agent1;0;1;15;0;0;;dom2;agent2;0;1;15;0;0;;". With domains =
  // 0 the count is directly followed by the check sum.
  for (int k = 1; k <= domains; ++k) s += "dom" + std::to_string(k) + ";agent" + std::to_string(k) + ";0;1;15;0;0;;";
  return s + ";\r\n";
}

}  // namespace asx::test
