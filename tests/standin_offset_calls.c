/* Which of the calls that the 3.0 client library lacks (tmq_committed,
   tmq_position, tmq_commit_offset_sync) a program finds with dlsym in the
   client library it runs with: "absent" expects none of them (a 3.0 run,
   which loads the stand-in's 3.0 copy), "present" all three. Every other
   call is there in both. */
#define _GNU_SOURCE
#include <taos.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  static const char *const lacking[] = {"tmq_committed", "tmq_position", "tmq_commit_offset_sync"};
  static const char *const common[] = {"tmq_consumer_poll", "tmq_commit_sync", "tmq_get_topic_assignment",
                                       "tmq_offset_seek", "tmq_commit_offset_async"};
  if (argc != 2 || (strcmp(argv[1], "absent") != 0 && strcmp(argv[1], "present") != 0)) {
    fprintf(stderr, "usage: %s absent|present\n", argv[0]);
    return 2;
  }
  const int expected = strcmp(argv[1], "present") == 0;
  int failures = 0;
  printf("client library %s\n", taos_get_client_info());
  for (size_t i = 0; i < sizeof lacking / sizeof lacking[0]; ++i) {
    const int found = dlsym(RTLD_DEFAULT, lacking[i]) != NULL;
    printf("%s %s\n", lacking[i], found ? "found" : "not found");
    failures += found != expected;
  }
  for (size_t i = 0; i < sizeof common / sizeof common[0]; ++i) {
    const int found = dlsym(RTLD_DEFAULT, common[i]) != NULL;
    printf("%s %s\n", common[i], found ? "found" : "not found");
    failures += !found;
  }
  return failures ? 1 : 0;
}
