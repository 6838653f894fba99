/* The public header is plain C: this file is compiled as C99 with every warning as an error. */

#include "qzdownloadsdk.h"

typedef int (*qzdl_init_function)(const char*);
typedef char* (*qzdl_task_info_function)(int64_t);
typedef bool (*qzdl_user_data_path_function)(const char*);

/* The declared types match what a C host would resolve by name. */
extern qzdl_init_function qzdl_header_check_init;
extern qzdl_task_info_function qzdl_header_check_task_info;
extern qzdl_user_data_path_function qzdl_header_check_user_data_path;
