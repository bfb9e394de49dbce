/*
 * The appliance's configuration and account services, as this library calls
 * them. The loading process supplies the definitions (on the appliance its
 * own libraries; in tests the stand-in under sim/host). This is the only
 * place in src/ that names them; they stay undefined in the built library.
 */
#ifndef TAVIX_PDC_HOST_H
#define TAVIX_PDC_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Share record: 72 bytes holding the share's NUL-terminated name, so a name
 * has up to 71 characters; the bytes after its NUL carry nothing. */
#define NAS_SHARE_NAME_SIZE 72
struct nas_share_info {
    char name[NAS_SHARE_NAME_SIZE];
};

/* One entry of a share's access list: a user name, or "@" and a group. */
#define NAS_ACCOUNT_SLOT_SIZE 262
struct nas_account_slot {
    char name[NAS_ACCOUNT_SLOT_SIZE];
};

/* Cells of the local name lists (Get_NAS_User_List_Ex / Get_NAS_Group_List_Ex). */
#define NAS_USER_CELL_SIZE 33
#define NAS_GROUP_CELL_SIZE 257

/* User creation record. */
struct nas_user_info {
    char *name;          /* account name */
    char *password;      /* filled by the caller, passed on as given */
    char *group;         /* primary group name */
    void *extra;         /* pointer-sized; 0 from this library */
    int type;            /* account type */
};

/* Group creation record. */
struct nas_group_info {
    char *name;
    int type;
    int value;           /* the caller's value, passed on */
};

/* Event log record, 2312 bytes, zero-filled before use. */
#define NAS_EVENT_MESSAGE_SIZE 2048
struct nas_event {
    int reserved;                        /* 0-3: 0 */
    int kind;                            /* 4-7: 1 */
    char reserved2[56];                  /* 8-63: zero */
    char user[130];                      /* 64-193: empty */
    char address[65];                    /* 194-258: empty */
    char message[NAS_EVENT_MESSAGE_SIZE]; /* 259-2306 */
    char tail[5];                        /* 2307-2311: zero */
};

/* ---- configuration service ---- */
int Get_Profile_Boolean(const char *section, const char *key, int def);
int Get_Private_Profile_String(const char *section, const char *key,
                               const char *def, char *buf, int size,
                               const char *file);
int Conf_Get_Field(const char *file, const char *section, const char *key,
                   char *buf, int size);
int Conf_Set_Field(const char *file, const char *section, const char *key,
                   const char *value);
int Conf_Remove_Field(const char *file, const char *section, const char *key);
int Get_String_Field(const char *text, int index, char separator, char *out,
                     int size);
int Remove_String_Field(char *text, int index, char separator);
int trim_chars_from_string(char *text, char c);
int compare_string(const char *a, const char *b);
int compare_case_string(const char *a, const char *b);
int compare_string_ex(const char *a, const char *b, int codepage);
int Get_System_Codepage(void);

/* ---- account service ---- */
int NAS_Get_User_Type(const char *name);
int NAS_Get_Group_Type(const char *name);
int Get_NAS_User_List_Ex(char **list);   /* cells of NAS_USER_CELL_SIZE */
int Get_NAS_Group_List_Ex(char **list);  /* cells of NAS_GROUP_CELL_SIZE */
int Remove_NAS_User(const char *name);
int Remove_NAS_Group(const char *name);
int Create_System_User_Ex_2(struct nas_user_info *user, int flag);
int Create_System_Group_Ex(struct nas_group_info *group, int flag);
int Is_System_Group(const char *name);
int Remove_User_Share_Privilege(const char *name);
int Remove_Group_Share_Privilege(const char *name);
int Remove_NFS_User_Config(const char *name);
int change_user_owned_files_to_admin(unsigned int uid);
int Is_User_Quota_Enabled(uint64_t *size);
int Set_One_User_Quota(const char *name, uint64_t size, int soft, int flags);
int Get_NAS_Share_List(struct nas_share_info *buf, int count);
int Get_NAS_User_List_For_Share(const char *share, char kind,
                                struct nas_account_slot *buf, int count);
int Remove_NAS_User_For_Share(const char *share, char kind, const char *entry);
int Is_Home_Folder_Enabled(void);
int Get_Samba3_Workgroup_Name(char *buf);          /* 272-byte buffer */
int Get_Samba3_Winbind_Separator_Name(char *buf);  /* 272-byte buffer */
int Refresh_Samba(void);
int FTP_Create_Conf(void);
int Reconfig_AFP(void);
int naslog_event_add(struct nas_event *event);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(nas_share_info) == 72);
static_assert(offsetof(nas_share_info, name) == 0);
static_assert(sizeof(nas_account_slot) == 262);
static_assert(sizeof(nas_event) == 2312);
static_assert(offsetof(nas_event, kind) == 4);
static_assert(offsetof(nas_event, user) == 64);
static_assert(offsetof(nas_event, address) == 194);
static_assert(offsetof(nas_event, message) == 259);
static_assert(offsetof(nas_event, tail) == 2307);
#endif

#endif /* TAVIX_PDC_HOST_H */
