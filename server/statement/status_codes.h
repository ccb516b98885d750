#pragma once

// Every status code a Bolt FAILURE carries: four dot-separated words, the
// prefix, a classification (ClientError, TransientError, DatabaseError), a
// category and a title. Nothing else is ever sent; the query error kinds map
// onto these (cypher::kind_info).

#include <array>
#include <string_view>

namespace server::statement::status_codes {

// A request in the wrong state, PULL for an unknown qid, a protocol error.
inline constexpr std::string_view kRequestInvalid = "Neo.ClientError.Request.Invalid";
inline constexpr std::string_view kUnauthorized = "Neo.ClientError.Security.Unauthorized";
inline constexpr std::string_view kForbidden = "Neo.ClientError.Security.Forbidden";
inline constexpr std::string_view kUserAlreadyExists = "Neo.ClientError.Security.UserAlreadyExists";
inline constexpr std::string_view kUserNotFound = "Neo.ClientError.Security.UserNotFound";
inline constexpr std::string_view kDatabaseNotFound = "Neo.ClientError.Database.DatabaseNotFound";
inline constexpr std::string_view kDatabaseAlreadyExists = "Neo.ClientError.Database.DatabaseAlreadyExists";
inline constexpr std::string_view kForbiddenDueToTransactionType =
    "Neo.ClientError.Transaction.ForbiddenDueToTransactionType";
inline constexpr std::string_view kAccessMode = "Neo.ClientError.Statement.AccessMode";
inline constexpr std::string_view kTypeError = "Neo.ClientError.Statement.TypeError";
inline constexpr std::string_view kSyntaxError = "Neo.ClientError.Statement.SyntaxError";
inline constexpr std::string_view kSemanticError = "Neo.ClientError.Statement.SemanticError";
inline constexpr std::string_view kParameterMissing = "Neo.ClientError.Statement.ParameterMissing";
inline constexpr std::string_view kEntityNotFound = "Neo.ClientError.Statement.EntityNotFound";
inline constexpr std::string_view kConstraintValidationFailed =
    "Neo.ClientError.Schema.ConstraintValidationFailed";
inline constexpr std::string_view kExecutionFailed = "Neo.DatabaseError.Statement.ExecutionFailed";
inline constexpr std::string_view kUnknownError = "Neo.DatabaseError.General.UnknownError";
// A storage failure outside a query: a read transaction that cannot begin,
// the session's own statements.
inline constexpr std::string_view kDatabaseError = "Neo.TransientError.General.DatabaseError";
inline constexpr std::string_view kMemoryPoolOutOfMemory =
    "Neo.TransientError.General.MemoryPoolOutOfMemoryError";
inline constexpr std::string_view kDeadlockDetected = "Neo.TransientError.Transaction.DeadlockDetected";
inline constexpr std::string_view kTransactionTimedOut = "Neo.TransientError.Transaction.TransactionTimedOut";
// A writer that waited its bound for another transaction to release the
// database.
inline constexpr std::string_view kLockAcquisitionTimeout =
    "Neo.TransientError.Transaction.LockAcquisitionTimeout";
// Explicit transactions of a database (or of one user) hold as many of its
// reader slots as they may: a new one must wait for one to end.
inline constexpr std::string_view kMaximumTransactionLimitReached =
    "Neo.TransientError.Transaction.MaximumTransactionLimitReached";
// The server is shutting down and admits no more work.
inline constexpr std::string_view kDatabaseUnavailable = "Neo.TransientError.General.DatabaseUnavailable";

inline constexpr std::array kAll = {
    kRequestInvalid,
    kUnauthorized,
    kForbidden,
    kUserAlreadyExists,
    kUserNotFound,
    kDatabaseNotFound,
    kDatabaseAlreadyExists,
    kForbiddenDueToTransactionType,
    kAccessMode,
    kTypeError,
    kSyntaxError,
    kSemanticError,
    kParameterMissing,
    kEntityNotFound,
    kConstraintValidationFailed,
    kExecutionFailed,
    kUnknownError,
    kDatabaseError,
    kMemoryPoolOutOfMemory,
    kDeadlockDetected,
    kTransactionTimedOut,
    kLockAcquisitionTimeout,
    kMaximumTransactionLimitReached,
    kDatabaseUnavailable,
};

}  // namespace server::statement::status_codes
