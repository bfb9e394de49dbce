// The appliance's fixed paths and tools, in one place. Cores take paths as
// parameters; only the exported edge passes these.
#pragma once

namespace pdc::paths {

inline constexpr char kSambaConf[] = "/etc/config/smb.conf";
inline constexpr char kSmbConf[] = "/etc/smb.conf";
inline constexpr char kGroupTypeFile[] = "/etc/config/pdcgroup";
inline constexpr char kPasswd[] = "/etc/passwd";
inline constexpr char kGroup[] = "/etc/group";
inline constexpr char kQuickUserList[] = "/etc/config/USB_QUICK_SHARE_USER";
inline constexpr char kQuickGroupList[] = "/etc/config/USB_QUICK_SHARE_GROUP";
inline constexpr char kDcIpMap[] = "/tmp/dcip_mapping";

inline constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
inline constexpr char kWbinfo[] = "/usr/bin/wbinfo";
inline constexpr char kNet[] = "/usr/bin/net";
inline constexpr char kUsermod[] = "/usr/sbin/usermod";
inline constexpr char kUserdel[] = "/usr/sbin/userdel";
inline constexpr char kGroupdel[] = "/usr/sbin/groupdel";
inline constexpr char kRm[] = "/bin/rm";
inline constexpr char kMv[] = "/bin/mv";
inline constexpr char kGetDomainServers[] = "/usr/bin/getDomainServers";
inline constexpr char kAppriv[] = "/sbin/appriv";

}  // namespace pdc::paths
