/*
 * Connects the console's HTTP paths to the code that does the work. registerAll enters each path
 * in the RouteTable, the POST ones with their request and response types; a POST handler then
 * looks up its service and passes the typed request on. The lookup happens per request, not at
 * registration, so routes can be entered before the services run. The handlers for the event
 * stream, the version and the pictures work on the httplib request and response directly. What
 * must last between calls lives in the services, not in the handlers.
 */
#include "webconsole/routes/ApiRoutes.h"

#include "common/util/Error.h"
#include "webconsole/accounts/ConsoleAccounts.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/cloud/QotpRegistration.h"
#include "webconsole/enroll/WebEnrollLogic.h"
#include "webconsole/events/PeriodicNotificationService.h"
#include "webconsole/host/Pictures.h"
#include "webconsole/host/SseHub.h"
#include "webconsole/logs/LogView.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/notify/NotificationHandlers.h"
#include "webconsole/reports/ReportData.h"
#include "webconsole/settings/ConfigHandlers.h"
#include "webconsole/update/UpdateHandlers.h"
#include "webconsole/wizard/AuthWizard.h"
#include "webconsole/wizard/PermissionTest.h"

namespace asx {

using namespace webapi;
using Answer = RouteTable::Answer;

namespace {

// The operations of the API routes; a route whose logic exists calls it here.
// The enrolment portal: made at the first enrolment request from the
// configuration read at start, and kept for the life of the process (its
// exchanges end with it). A failure (answered by the frame) while the
// console has not started.
webconsole::WebEnrollLogic& enrollLogic() {
  // Tested on each call and ahead of the static below, so a request that comes too early throws
  // without creating the portal, and a later one can still create it.
  if (!Talvex::app()) throw Error("The enrolment portal is not running");
  // The language runs this initialiser once and makes concurrent first requests wait for it. If it
  // throws, the next request tries again. The object is held by a plain pointer and not deleted,
  // so no destructor runs for it during process exit. Since the settings are copied here,
  // configuration values changed after the first enrolment request do not reach the portal.
  static webconsole::WebEnrollLogic* const logic = [] {
    const Config& c = Talvex::config();
    webconsole::EnrollSettings s;
    s.proxyPort = static_cast<int32_t>(c.proxyListenerPort);
    s.syncClientPkcs12Name = c.webMgmt.syncClientPkcs12Name;
    s.syncClientPkcs12Password = c.webMgmt.syncClientPkcs12Password;
    s.enabledSslProtocolsSyncClient = c.webMgmt.enabledSslProtocolsSyncClient;
    s.sessionValidityEnroll = c.webMgmt.sessionValidityEnroll;
    s.ldapReadOnlyMode = c.ldapReadOnlyMode;
    return new webconsole::WebEnrollLogic(Talvex::log(), s);
  }();
  return *logic;
}

// The enrolment handlers share the one object from enrollLogic(), which lets a sign-in or
// enrolment begun in one request be continued by another, as enrollSignIn is by its phase 2 calls.
// Creating a portal per request would lose that link.
Answer handleEnrollSignIn(const EnrollSignInRequest& r) { return enrollLogic().enrollSignIn(r); }
Answer handleEnrollSignInOTPPhase2(const EnrollSignInRequestOTPPhase2& r) { return enrollLogic().enrollSignInOTPPhase2(r); }
Answer handleEnrollSignInQOTPPhase2(const EnrollSignInRequestQOTPPhase2& r) { return enrollLogic().enrollSignInQOTPPhase2(r); }
Answer handleEnrollSignInFIDO2Phase2(const EnrollSignInRequestFIDO2Phase2& r) { return enrollLogic().enrollSignInFIDO2Phase2(r); }
Answer handleEnrollOTPPrepare(const EnrollOTPPrepareRequest& r) { return enrollLogic().enrollOTPPrepare(r); }
Answer handleEnrollOTP(const EnrollOTPRequest& r) { return enrollLogic().enrollOTP(r); }
Answer handleEnrollQOTPPhase2(const EnrollQOTPPhase2Request& r) { return enrollLogic().enrollQOTPPhase2(r); }
Answer handleEnrollLogoff(const EnrollLogoffRequest& r) { return enrollLogic().enrollLogoff(r); }
// The management logic; a failure (answered by the frame) while the console has none.
webconsole::WebMgmtLogic& mgmt() {
  // Asks Talvex on each call and keeps no copy of the pointer, unlike enrollLogic(), so the answer
  // follows whatever Talvex holds at that moment. Callers should use the reference within the
  // request and not store it.
  if (auto* logic = Talvex::mgmtLogic()) return *logic;
  throw Error("The management logic is not running");
}

Answer handleGetSignInOptions(const GetSignInOptionsRequest& r) { return mgmt().getSignInOptions(r); }
Answer handleSignIn(const SignInRequest& r) { return mgmt().signIn(r); }
// Some services return an Answer themselves, others a response that RouteTable::answer has to turn
// into one. Which form a handler needs depends on the return type of the service method it calls.
Answer handleLogoff(const LogoffRequest& r) { return RouteTable::answer(mgmt().logoff(r)); }
// Account requests are split in two: the listings go to lists(), while the handlers that alter
// groups, enrolments or account settings go to changes().
Answer handleListUsers(const ListUsersRequest& r) { return webconsole::ConsoleAccounts::lists().listUsers(r); }
Answer handleListGroups(const ListGroupsRequest& r) { return webconsole::ConsoleAccounts::lists().listGroups(r); }
Answer handleSetAccountManagementConfig(const SetAccountManagementConfigRequest& r) { return RouteTable::answer(webconsole::ConsoleAccounts::changes().setAccountManagementConfig(r)); }
Answer handleAssignManagementGroup(const AssignManagementGroupRequest& r) { return RouteTable::answer(webconsole::ConsoleAccounts::changes().assignManagementGroup(r)); }
Answer handleRemoveManagementGroup(const RemoveManagementGroupRequest& r) { return RouteTable::answer(webconsole::ConsoleAccounts::changes().removeManagementGroup(r)); }
Answer handleRemoveMFAEnrollment(const RemoveMFAEnrollmentRequest& r) { return RouteTable::answer(webconsole::ConsoleAccounts::changes().removeMFAEnrollment(r)); }
Answer handleRemoveASPEnrollment(const RemoveASPEnrollmentRequest& r) { return RouteTable::answer(webconsole::ConsoleAccounts::changes().removeASPEnrollment(r)); }
Answer handleResetConfig(const ResetConfigRequest& r) { return webconsole::ConfigHandlers::console().resetConfig(r); }
Answer handleGetConfig2(const GetConfigRequest& r) { return webconsole::ConfigHandlers::console().getConfig2(r); }
Answer handleSetWizardStatus(const SetWizardStatusRequest& r) { return webconsole::ConfigHandlers::console().setWizardStatus(r); }
Answer handleRegisterQOTP(const RegisterQOTPRequest& r) { return webconsole::QotpRegistration::console().registerQOTP(r); }
Answer handleApplyConfig(const ApplyConfigRequest& r) { return webconsole::ConfigHandlers::console().applyConfig(r); }
Answer handleGetConfigNewObject(const ConfigNewObjectRequest& r) { return webconsole::ConfigHandlers::console().getConfigNewObject(r); }
// A LogView is made for this one request and dropped after it. mgmt() is evaluated for its
// sessions, so without the management logic the request fails before any log is read.
Answer handleGetLog(const GetLogRequest& r) { return webconsole::LogView(Talvex::log(), mgmt().sessions()).getLog(r); }
// The event service; a failure (answered by the frame) while the console has none.
webconsole::PeriodicNotificationService& events() {
  // Looked up anew for each request, as in mgmt(). A stop request that arrives when there is no
  // service therefore throws as a start request does, instead of reporting success.
  if (auto* service = Talvex::notificationService()) return *service;
  throw Error("The event service is not running");
}
Answer handleStartLogWatch(const StartLogWatchRequest& r) { return RouteTable::answer(events().startLogWatch(r)); }
Answer handleStopLogWatch(const StopLogWatchRequest& r) { return RouteTable::answer(events().stopLogWatch(r)); }
Answer handleGetUpdateInfo(const GetUpdateInfoRequest& r) { return webconsole::UpdateHandlers::console().getUpdateInfo(r); }
Answer handleSetUpdateInfo(const SetUpdateInfoRequest& r) { return webconsole::UpdateHandlers::console().setUpdateInfo(r); }
Answer handleGetNotifications(const GetNotificationsRequest& r) { return webconsole::NotificationHandlers::console().getNotifications(r); }
Answer handleSetNotificationsInfo(const SetNotificationsInfoRequest& r) { return webconsole::NotificationHandlers::console().setNotificationsInfo(r); }
// No check is needed here: console() first requires a running console, and getReportData then
// tests the session, the configuration switch and the report type.
Answer handleGetReportData(const GetReportDataRequest& r) { return webconsole::ReportData::console().getReportData(r); }
Answer handleAuthWizardSelectMethod(const AuthWizardSelectMethodRequest& r) { return webconsole::AuthWizard::console().selectMethod(r); }
// The route and handler say TestLdapConnection, while the request type and the wizard's method say
// just testConnection; search for both when changing this step.
Answer handleAuthWizardTestLdapConnection(const AuthWizardTestConnectionRequest& r) { return webconsole::AuthWizard::console().testConnection(r); }
Answer handleAuthWizardVerifySystemUser(const AuthWizardVerifySystemUserRequest& r) { return webconsole::AuthWizard::console().verifySystemUser(r); }
Answer handleAuthWizardVerifyUserDnSuffix(const AuthWizardVerifyUserDnSuffixRequest& r) { return webconsole::AuthWizard::console().verifyUserDnSuffix(r); }
Answer handleAuthWizardTestLogin(const AuthWizardTestLoginRequest& r) { return webconsole::AuthWizard::console().testLogin(r); }
Answer handleMFAWizardPermissionTest(const MFAWizardPermissionTestRequest& r) { return webconsole::PermissionTest::console().run(r); }
Answer handleUpdateGroupMembers(const UpdateGroupMembersRequest& r) { return RouteTable::answer(webconsole::ConsoleAccounts::changes().updateGroupMembers(r)); }

// The body is a JSON string, so the inner quotes belong to it; without them the content would not
// match the declared type. No session is asked for.
void handleVersion(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("\"version\"", "application/json; charset=utf-8");
}

// The picture name is what follows the six characters of "/pics/": "/pics/logo.png" looks up
// "logo.png", and "/pics/" alone looks up an empty name. substr throws for a path shorter than six
// characters, so this handler must stay registered under that prefix, and the 6 must change along
// with it.
void handlePics(const httplib::Request& req, httplib::Response& res) {
  // Set ahead of the lookup, so it goes out with a found picture and with a 404 alike. 86400
  // seconds are one day.
  WebHost::replaceHeader(res, "Cache-Control", "public,max-age=86400");
  // The name keeps its letter case: only "/pics/" is matched without regard to it.
  const auto picture = Pictures::find(std::string_view(req.path).substr(6));
  if (!picture) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(std::string(picture->bytes), picture->contentType);
}

// Opens an event stream for a valid session. A refused session gives 400 and a refused stream 503;
// when open succeeds, the response is left as open prepared it.
void handleSse(SseHub& sse, const ApiRoutes::SessionCheck& check, const httplib::Request& req,
               httplib::Response& res) {
  const std::string id = req.get_param_value("sessionID");
  // The order matters: httplib gives an empty string for an absent parameter, which ends the test
  // before the session check is asked, and calling an empty std::function would throw, so check is
  // tested before it is called. The three cases share one status, so the client cannot tell them
  // apart.
  if (id.empty() || !check || !check(id)) {
    res.status = 400;
    return;
  }
  ASX_LOG(Talvex::log(), 7, "Client successfully subscribed to the SSE endpoint.");
  // The stream belongs to its session: only that session's events reach it.
  if (!sse.open(res, id)) res.status = 503;  // a bound of open streams is reached
}

}  // namespace

// Adding a POST route takes a handler above and an entry here. The handler's signature fixes the
// request type but returns a general Answer, so the response type in the entry has to be kept in
// step with the service by hand.
void ApiRoutes::registerAll(RouteTable& t, SseHub& sse, SessionCheck sessionCheck) {
  // The hub is captured by reference and must outlive the table's use of this route. The session
  // check is moved into the lambda, which then owns it, so the caller need not keep its own.
  t.get("/sse", [&sse, check = std::move(sessionCheck)](const httplib::Request& req, httplib::Response& res) {
    handleSse(sse, check, req, res);
  });
  t.get("/version", handleVersion);
  // The first type is what the handler receives, the second what the route names as its response.
  // Several routes may share a response type, as the phase 2 sign-ins do with this one. The text
  // at the end is optional, and many entries leave it out.
  t.post<EnrollSignInRequest, EnrollSignInResponse>("/enroll/enrollSignIn", handleEnrollSignIn, "Initial enrollment call.Authenticate in the user context.<br>Returns a SessionID for use in further API calls.");
  t.post<EnrollSignInRequestOTPPhase2, EnrollSignInResponse>("/enroll/enrollSignInOTPPhase2", handleEnrollSignInOTPPhase2);
  t.post<EnrollSignInRequestQOTPPhase2, EnrollSignInResponse>("/enroll/enrollSignInQOTPPhase2", handleEnrollSignInQOTPPhase2);
  t.post<EnrollSignInRequestFIDO2Phase2, EnrollSignInResponse>("/enroll/enrollSignInFIDO2Phase2", handleEnrollSignInFIDO2Phase2);
  t.post<EnrollOTPPrepareRequest, EnrollOTPPrepareResponse>("/enroll/enrollOTPPrepare", handleEnrollOTPPrepare, "Prepares an OTP enrollment. Delivers a base64 encoded QR Code to be displayed to the user and scanned by an authenticator.");
  t.post<EnrollOTPRequest, EnrollOTPResponse>("/enroll/enrollOTP", handleEnrollOTP, "The actual OTP enrollment. For TOTP and HOTP provide an valid OTP entered by the user.");
  t.post<EnrollQOTPPhase2Request, EnrollOTPResponse>("/enroll/enrollQOTPPhase2", handleEnrollQOTPPhase2, "The actual OTP enrollment. For TOTP and HOTP provide an valid OTP entered by the user.");
  t.post<EnrollLogoffRequest, GenericResponse>("/enroll/enrollLogoff", handleEnrollLogoff);
  t.post<GetSignInOptionsRequest, GetSignInOptionsResponse>("/mgmt/getSignInOptions", handleGetSignInOptions);
  t.post<SignInRequest, MgmtSignInResponse>("/mgmt/signIn", handleSignIn, "Signin to the management API. The user must be member of the configured adminGroup.<br>Returns a SessionID for use in further API calls.");
  t.post<LogoffRequest, GenericResponse>("/mgmt/logoff", handleLogoff, "Logs the user off and invalidates the SessionID.");
  t.post<ListUsersRequest, ListUsersResponse>("/mgmt/listUsers", handleListUsers, "Returns a list of all user objects under the configured LDAP base. The user objects contain MFA information.");
  t.post<ListGroupsRequest, ListGroupsResponse>("/mgmt/listGroups", handleListGroups);
  t.post<SetAccountManagementConfigRequest, GenericResponse>("/mgmt/setAccountManagementConfig", handleSetAccountManagementConfig);
  t.post<AssignManagementGroupRequest, GenericResponse>("/mgmt/assignManagementGroup", handleAssignManagementGroup);
  t.post<RemoveManagementGroupRequest, GenericResponse>("/mgmt/removeManagementGroup", handleRemoveManagementGroup);
  t.post<RemoveMFAEnrollmentRequest, GenericResponse>("/mgmt/removeMFAEnrollment", handleRemoveMFAEnrollment);
  t.post<RemoveASPEnrollmentRequest, GenericResponse>("/mgmt/removeASPEnrollment", handleRemoveASPEnrollment);
  t.post<ResetConfigRequest, GenericResponse>("/mgmt/resetConfig", handleResetConfig);
  // The 2 belongs to the path and the handler; the request and response types go without it.
  t.post<GetConfigRequest, GetConfigResponse>("/mgmt/getConfig2", handleGetConfig2);
  t.post<SetWizardStatusRequest, GenericResponse>("/mgmt/setWizardStatus", handleSetWizardStatus);
  t.post<RegisterQOTPRequest, RegisterQOTPResponse>("/mgmt/registerQOTP", handleRegisterQOTP);
  t.post<ApplyConfigRequest, ApplyConfigResponse>("/mgmt/applyConfig", handleApplyConfig);
  t.post<ConfigNewObjectRequest, ConfigNewObjectResponse>("/mgmt/getConfigNewObject", handleGetConfigNewObject);
  t.post<GetLogRequest, GetLogResponse>("/mgmt/getLog", handleGetLog);
  t.post<StartLogWatchRequest, GenericResponse>("/mgmt/startLogWatch", handleStartLogWatch);
  t.post<StopLogWatchRequest, GenericResponse>("/mgmt/stopLogWatch", handleStopLogWatch);
  t.post<GetUpdateInfoRequest, GetUpdateInfoResponse>("/mgmt/getUpdateInfo", handleGetUpdateInfo);
  t.post<SetUpdateInfoRequest, GenericResponse>("/mgmt/setUpdateInfo", handleSetUpdateInfo);
  t.post<GetNotificationsRequest, GetNotificationsResponse>("/mgmt/getNotifications", handleGetNotifications);
  t.post<SetNotificationsInfoRequest, GenericResponse>("/mgmt/setNotificationsInfo", handleSetNotificationsInfo);
  // The named response is the one for success. On an error ReportData returns a plain
  // GenericResponse through the same Answer, so clients have to look at the result before they
  // expect a list.
  t.post<GetReportDataRequest, GetReportDataResponse>("/mgmt/getReportData", handleGetReportData);
  t.post<AuthWizardSelectMethodRequest, AuthWizardSelectMethodResponse>("/mgmt/authWizardSelectMethod", handleAuthWizardSelectMethod);
  t.post<AuthWizardTestConnectionRequest, AuthWizardTestConnectionResponse>("/mgmt/authWizardTestLdapConnection", handleAuthWizardTestLdapConnection);
  t.post<AuthWizardVerifySystemUserRequest, AuthWizardVerifySystemUserResponse>("/mgmt/authWizardVerifySystemUser", handleAuthWizardVerifySystemUser);
  t.post<AuthWizardVerifyUserDnSuffixRequest, AuthWizardVerifyUserDnSuffixResponse>("/mgmt/authWizardVerifyUserDnSuffix", handleAuthWizardVerifyUserDnSuffix);
  t.post<AuthWizardTestLoginRequest, AuthWizardTestLoginResponse>("/mgmt/authWizardTestLogin", handleAuthWizardTestLogin);
  t.post<MFAWizardPermissionTestRequest, MFAWizardPermissionTestResponse>("/mgmt/MFAWizardPermissionTest", handleMFAWizardPermissionTest);
  t.post<UpdateGroupMembersRequest, GenericResponse>("/mgmt/updateGroupMembers", handleUpdateGroupMembers);
  // Unlike "/sse" and "/version", this entry passes true as a further argument. handlePics depends
  // on receiving paths that carry a name after "/pics/", not just the bare path.
  t.get("/pics/", handlePics, true);
}

}  // namespace asx
