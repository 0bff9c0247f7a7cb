// The JSON bodies of the console's API as the pages use them (HTTP naming:
// first letter lowered).
import type { Generic } from './api';

export interface ServiceStatusEntry {
  status: number;
  msg: string | null;
  productVersion: string | null;
  productBuildDate: string | null;
  editEnabled: number;
  qotpStatus: number;
}

export type ServiceStatus = Record<
  'webmgmt' | 'webmgmtLDAP' | 'webmgmtClient' | 'apxnc' | 'ldapgw' | 'radiusgw' | 'qotpWebService' | 'agxads',
  ServiceStatusEntry | null
>;

export type JsonValue = string | number | boolean | null | JsonValue[] | { [k: string]: JsonValue };

export interface ConfigAttribute {
  name: string | null;
  value: JsonValue;
  defaultValue: JsonValue;
  origValue: JsonValue;
  setInConfig: boolean;
}

export interface ConfigObject {
  name: string | null;
  value: JsonValue;
  defaultValue: JsonValue;
  origValue: JsonValue;
  setInConfig: boolean;
  childs: Record<string, ConfigObject> | null;
  values: Record<string, ConfigAttribute> | null;
  childsToRemove: ConfigObject[] | null;
}

export interface WizardStatus {
  authWizard: number;
  authTest: number;
  mfaWizard: number;
  mfaAssignment: number;
  mfaEnrollment: number;
}

export interface GetConfigResponse extends Generic {
  co: ConfigObject | null;
  helpTexts: Record<string, string> | null;
  serviceStatus: ServiceStatus | null;
  wizardStatus: WizardStatus | null;
}

export interface NotificationMessage {
  timestamp: string;
  header: string | null;
  text: string | null;
  severity: number;
}

export interface GetNotificationsResponse extends Generic {
  notificationMessages: { msgs: NotificationMessage[] | null; lastRead: string } | null;
}

export interface UMUser2 {
  id: number;
  dn: string | null;
  objectGUID: string | null;
  name: string | null;
  uid: string | null;
  statusIsAuthOK: boolean;
  statusCode: number;
  statusCodeText: string | null;
  statusText: string | null;
  statusTime: string | null;
  statusSrc: string | null;
  aspEnabled: string | null;
  mfaType: string | null;
  mfaTypeBitmap: string | null;
  mfaTypeBitmapTooltip: string | null;
  mfaStatus: string | null;
  mfaStatusText: string | null;
  mfaStatusTime: string | null;
  mgmtGroup: string | null;
  mgmtGroupOtpType: string | null;
  mgmtProfileBitmap: string | null;
  multipleConfigGroups: string[] | null;
  qotpWSRegisterDate: string | null;
  qotpWSLastAuthDate: string | null;
  qotpWSDevice: string | null;
  qotpWSAppVersion: string | null;
  qotpWSOsVersion: string | null;
}

export interface ListUsersResponse extends Generic {
  users: UMUser2[] | null;
  hasQOTPUsers: boolean;
}

export interface UMGroup2 {
  id: number;
  dn: string | null;
  objectGUID: string | null;
  name: string | null;
  mfaEnroll: string | null;
  mfaUpdate: string | null;
  mfaType: string | null;
  otpDigits: string | null;
  otpAlgorithm: string | null;
  otpPeriod: string | null;
  fido2rk: string | null;
  mfaProfileBitmap: string | null;
  asPwd: string | null;
  members: string[] | null;
}

export interface ListGroupsResponse extends Generic {
  groups: UMGroup2[] | null;
  accountMgmtSource: string | null;
  enableMFA: number;
}

export interface GetLogResponse extends Generic {
  logFileName?: string | null;
  logFileSize?: number;
  logFileLastWriteTime?: number;
  logLines?: string[] | null;
}

export interface LogUpdateMessage {
  type: string;
  product: string;
  sessionID: string;
  newLines: string[] | null;
}

export interface DailyStat {
  name: string;
  success: number;
  failure: number;
  failureWrongPwd: number;
  failureUnknownUser: number;
}

export interface TimimgStat {
  name: string | null;
  timeTotal: number;
}

export interface GetReportDataResponse extends Generic {
  dailyStat: DailyStat[] | null;
  timimgStat: TimimgStat[] | null;
}

export interface GetUpdateInfoResponse extends Generic {
  automaticallyCheckForUpdates: number;
  installedBundle: string | null;
  availableBundle: string | null;
  updateAvailable: number;
  downloadURL: string | null;
  versionHistoryURL: string | null;
  newsHeader: string | null;
  newsText: string | null;
  newsId: string | null;
}

export interface Fido2AuthChallenge {
  isEnrollment: boolean;
  timeout: number;
  challenge: string | null;
  credentialId: string | null;
  relyingPartyId: string | null;
  userId: string | null;
  username: string | null;
  useResidentKey: boolean | null;
}

export interface UserData {
  username: string | null;
  uid: string | null;
  surname: string | null;
  givenName: string | null;
  groups: string[] | null;
}

export interface EnrollSignInResponse extends Generic {
  sessionID: string | null;
  currentEnrolledType: string | null;
  enrollType: string | null;
  enrollRequired: number;
  updateRequired: number;
  issuer: string | null;
  qotpTimeout: number;
  otpTimeout: number;
  userData: UserData | null;
  fido2AuthChallenge: Fido2AuthChallenge | null;
}

export interface EnrollOTPPrepareResponse extends Generic {
  qrCode: string | null;
}

export const LOG_NAMES = ['Ambrel Proxy', 'Web Mgmt', 'LDAP Gateway', 'RADIUS Gateway', 'Ambrel Agent ADS'];
