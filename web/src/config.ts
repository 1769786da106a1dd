// Build-time settings of the profile this client was built with.

export interface BuildConfig {
  profile: string;
  version: string;
  app_identifier: string;
  gateway_base_url: string;
  data_plane_url: string;
  backend_url: string;
  backend_anon_key: string;
  oidc_client_id: string;
  web_service_url: string;
  mcp_hub_url: string;
  inspection_gateway_url: string;
  update_endpoint: string;
  web_dashboard_url: string;
  latency_dashboard_url: string;
  service_domain: string;
}

declare const __BRINDLECOT_CONFIG__: BuildConfig;

export const buildConfig: BuildConfig = __BRINDLECOT_CONFIG__;
