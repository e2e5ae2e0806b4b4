/*
 * Gives OpenSSL objects scoped ownership through std::unique_ptr, which picks the overload by its
 * pointee type when it is destroyed or reset. unique_ptr does not call its deleter for a null
 * pointer, so a failed library allocation can be wrapped first and tested afterwards.
 */
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The one deleter for the OpenSSL objects the certificate code holds in
// std::unique_ptr: each overload calls the library's own free function.
struct OpenSSLFree {
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
    void operator()(ASN1_OCTET_STRING* text) const { ASN1_OCTET_STRING_free(text); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
    void operator()(STACK_OF(X509_EXTENSION)* extensions) const
    {
        // Frees each extension along with the stack; sk_X509_EXTENSION_free would release only the
        // container and leak its elements.
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    }
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};

// OpenSSLFree holds no data, so T is all a holder has to name.
template <typename T>
using OpenSSLPointer = std::unique_ptr<T, OpenSSLFree>;
