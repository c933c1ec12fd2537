// The maker's own addresses: the only places the pages may send the user outside the program.
export const SITE_HOSTS: readonly string[] = ["zandorvine.com", "www.zandorvine.com"];
export const SITE_URL = "https://zandorvine.com";
export const HELP_URL = "https://zandorvine.com/help";
export const TERMS_URL = "https://zandorvine.com/terms";
export const PRIVACY_URL = "https://zandorvine.com/privacy";
export const SUPPORT_EMAIL = "support@zandorvine.com";
