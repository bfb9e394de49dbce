// Where the stand-in host keeps the appliance's state.
#pragma once

namespace pdcsim::paths {

inline constexpr char kApplianceConf[] = "/etc/config/appliance.conf";
inline constexpr char kSambaConf[] = "/etc/config/smb.conf";
inline constexpr char kSharesConf[] = "/etc/config/shares.conf";
inline constexpr char kGroupTypes[] = "/etc/config/pdcgroup";
inline constexpr char kUserQuota[] = "/etc/config/user_quota.conf";
inline constexpr char kNfsUsers[] = "/etc/config/nfs_users.conf";
inline constexpr char kOwnerHandover[] = "/etc/config/file_owner_handover.conf";
inline constexpr char kServices[] = "/etc/config/services.conf";
inline constexpr char kSmbConf[] = "/etc/smb.conf";
inline constexpr char kPasswd[] = "/etc/passwd";
inline constexpr char kGroup[] = "/etc/group";
inline constexpr char kGshadow[] = "/etc/gshadow";
inline constexpr char kSmbdPid[] = "/run/samba/smbd.pid";

// These names contain slashes, so the exec functions take them as they stand and do not search
// PATH.
inline constexpr char kUseradd[] = "/usr/sbin/useradd";
inline constexpr char kUserdel[] = "/usr/sbin/userdel";
inline constexpr char kGroupadd[] = "/usr/sbin/groupadd";
inline constexpr char kGroupdel[] = "/usr/sbin/groupdel";
inline constexpr char kSmbcontrol[] = "/usr/bin/smbcontrol";

}  // namespace pdcsim::paths
