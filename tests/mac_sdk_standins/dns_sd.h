// Stand-in (see standin_base.h) for <dns_sd.h>: the DNS-SD calls our code uses to register a
// service, written from the documented signatures.
#pragma once
#include "standin_base.h"
#include "dispatch/dispatch.h"

typedef struct _DNSServiceRef_t* DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef int32_t DNSServiceErrorType;

// Set in the reply's flags when the service has been registered, and clear when a registration is
// withdrawn.
enum { kDNSServiceFlagsAdd = 0x2 };
enum { kDNSServiceErr_NoError = 0 };
#define kDNSServiceInterfaceIndexAny 0

// context is the pointer given to DNSServiceRegister, so its target must outlive the registration.
typedef void (*DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags, DNSServiceErrorType errorCode,
                                        const char* name, const char* regtype, const char* domain, void* context);

// port is in network byte order: 5900 is 0x170C and must be passed through htons. On an error
// return, sdRef is not usable and callBack is not called.
STANDIN_EXTERN_C DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                        uint32_t interfaceIndex, const char* name,
                                                        const char* regtype, const char* domain, const char* host,
                                                        uint16_t port, uint16_t txtLen, const void* txtRecord,
                                                        DNSServiceRegisterReply callBack, void* context);
// Delivers the replies on this queue, so set it after a successful register call.
STANDIN_EXTERN_C DNSServiceErrorType DNSServiceSetDispatchQueue(DNSServiceRef service, dispatch_queue_t queue);
// Ends the registration as well as freeing the reference.
STANDIN_EXTERN_C void DNSServiceRefDeallocate(DNSServiceRef sdRef);
