// Shared by both pages: the command API over the native bridge and the
// normalisation of its errors.

const bridge = () => window.__TUQ_BRIDGE__;

// A thrown value that is a `UiError` passes unchanged; anything else (such
// as the shell's refusal text) becomes one of kind "other".
export function toUiError(value) {
  if (value !== null && typeof value === 'object' && 'kind' in value && 'message' in value) {
    return value;
  }
  return { kind: 'other', message: String(value), deny_reason: null, exit_code: 2, path: null };
}

export async function callNativeCommand(name, args) {
  try {
    return await bridge().invoke(name, args);
  } catch (error) {
    throw toUiError(error);
  }
}

const call = callNativeCommand;

// Subscribes to a native event; resolves to a function that unsubscribes.
export function listen(event, callback) {
  return bridge().listen(event, callback);
}

export const api = Object.freeze({
  state: () => call('state', {}),
  takePending: () => call('take_pending', {}),
  setupVerify: (form) => call('setup_verify', { form }),
  setupSave: (form, replace) => call('setup_save', { form, replace }),
  readConfigFile: (path) => call('read_config_file', { path }),
  status: (path) => call('status', { path }),
  open: (path, outputDir, devUser) => call('open', { path, outputDir, devUser }),
  recipient: (org) => call('recipient', { org }),
  send: (req) => call('send', { req }),
  login: (devUser) => call('login', { devUser }),
  logout: () => call('logout', {}),
  whoami: () => call('whoami', {}),
  revoke: (target) => call('revoke', { target }),
  audit: (limit) => call('audit', { limit }),
  policies: () => call('policies', {}),
  onboardRegister: (req) => call('onboard_register', { req }),
  onboardComplete: (devUser, replace) => call('onboard_complete', { devUser, replace }),
  onboardCancel: () => call('onboard_cancel', {}),
  adminOverview: () => call('admin_overview', {}),
  updateOrg: (form) => call('update_org', { form }),
  addAdmin: (subject) => call('add_admin', { subject }),
  removeAdmin: (subject) => call('remove_admin', { subject }),
  setPolicy: (name, policy) => call('set_policy', { name, policy }),
  deletePolicy: (name) => call('delete_policy', { name }),
  auditPage: (limit, beforeSeq, event) => call('audit_page', { limit, beforeSeq, event }),
  exportAudit: (event) => call('export_audit', { event }),
  createSigningKey: () => call('create_signing_key', {}),
  importSigningKey: () => call('import_signing_key', {}),
  registerSigningPublic: () => call('register_signing_public', {}),
  exportEncryptionKey: () => call('export_encryption_key', {}),
  activateEncryptionKey: () => call('activate_encryption_key', {}),
  discardPendingEncryptionKey: () => call('discard_pending_encryption_key', {}),
  setKeyStatus: (keyId, status) => call('set_key_status', { keyId, status }),
  providers: () => call('providers', {}),
  signUp: (issuer, reset, devUser, replace) => call('sign_up', { issuer, reset, devUser, replace }),
  restore: (issuer, password, devUser, replace) => call('restore', { issuer, password, devUser, replace }),
  checkUpdate: () => call('check_update', {}),
  setCheckUpdates: (on) => call('set_check_updates', { on }),
  installUpdate: () => call('install_update', {}),
  setPresence: (on, relockMinutes) => call('set_presence', { on, relockMinutes }),
  lockNow: () => call('lock_now', {}),
  requestEmailCode: (email, purpose) => call('request_email_code', { email, purpose }),
  emailSignUp: (form, reset, replace) => call('email_sign_up', { form, reset, replace }),
  emailRestore: (form, recoveryPassword, replace) => call('email_restore', { form, recoveryPassword, replace }),
  resetPassword: (email, challenge, code, newPassword) =>
    call('reset_password', { email, challenge, code, newPassword }),
  changePassword: (current, next) => call('change_password', { current, new: next }),
  passwordStrength: (password, inputs) => call('password_strength', { password, inputs }),
  saveBackup: (password) => call('save_backup', { password }),
  account: () => call('account', {}),
  accountName: () => call('account_name', {}),
  setAccountName: (first, last) => call('set_account_name', { first, last }),
  lookup: (email) => call('lookup', { email }),
  sendPersonal: (req) => call('send_personal', { req }),
  requests: () => call('requests', {}),
  approve: (requestId) => call('approve', { requestId }),
  decline: (requestId) => call('decline', { requestId }),
  history: () => call('history', {}),
  file: (artifactId) => call('file', { artifactId }),
  updateFile: (artifactId, update) => call('update_file', { artifactId, update }),
  cancelOpen: () => call('cancel_open', {}),
  viewCheck: (path) => call('view_check', { path }),
  viewOpen: (path) => call('view_open', { path }),
  viewInfo: (id) => call('view_info', { id }),
  viewPage: (id, page, width) => call('view_page', { id, page, width }),
  viewShare: (id, ask) => call('view_share', { id, ask }),
  viewSave: (id) => call('view_save', { id }),
  viewClose: () => call('view_close', {}),
  setOutputDir: () => call('set_output_dir', {}),
  signOut: () => call('sign_out', {}),
  pick: (kind) => call('pick', { kind }),
  reveal: (path) => call('reveal', { path }),
  openDocument: (path) => call('open_document', { path }),
});

// Builds an element; texts become text nodes, never markup.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
